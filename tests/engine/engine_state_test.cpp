/*
 * Checks EngineState's guarded pieces: after a holder of info_lock panics, the next taker of that
 * lock panics too while child_lock still works; the engine entry points panic on an application
 * with no EngineState registered; and a stored record is returned by get_engine_info and written
 * as host and port JSON.
 */
#include "engine/engine_state.h"

#include <gtest/gtest.h>

#include "common/panic.h"
#include "engine/engine_control.h"
#include "support/fake_app.h"

namespace velmar::engine {
namespace {

TEST(EngineStateLocks, AHolderThatFailedMakesTheNextLockAnInternalFailure) {
  EngineState state;
  EXPECT_THROW(
      {
        auto guard = state.info_lock.lock();
        panic("failed while holding the lock");
      },
      PanicUnwind);
  // Even an empty critical section on info_lock panics after the earlier failure.
  EXPECT_THROW({ auto guard = state.info_lock.lock(); }, PanicUnwind);
  // The other lock is unaffected.
  { auto guard = state.child_lock.lock(); }
}

TEST(EngineStateRegistration, ReachingItUnregisteredIsAnInternalFailure) {
  testing::FakeAppHandle app;
  EXPECT_THROW((void)get_engine_info(app), PanicUnwind);
  EXPECT_THROW(stop_engine(app), PanicUnwind);
}

TEST(EngineStateInfo, AStoredRecordIsAnsweredAsACopy) {
  testing::FakeAppHandle app;
  auto state = std::make_shared<EngineState>();
  app.manage(state);
  {
    auto guard = state->info_lock.lock();
    state->info = EngineInfo{"127.0.0.1", 4321};
  }
  const auto info = get_engine_info(app);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (EngineInfo{"127.0.0.1", 4321}));
  EXPECT_EQ(engine_info_json(*info).dump(), R"({"host":"127.0.0.1","port":4321})");
}

}  // namespace
}  // namespace velmar::engine
