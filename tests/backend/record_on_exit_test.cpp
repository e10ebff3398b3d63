// The backend's record goes the moment its child ends, not at the
// supervisor's next look, and never takes a newer backend's record with it.
// No supervisor runs here and the clock never moves: only the exit watch acts.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "backend/backend_state.h"
#include "backend_test_support.h"

namespace velmar::backend::testing {
namespace {

bool life_ended(BackendState& state, const std::shared_ptr<ChildLife>& life) {
  auto guard = state.info_lock.lock();
  return life->ended;
}

std::shared_ptr<ChildLife> stored_life(BackendState& state) {
  auto guard = state.child_lock.lock();
  return state.child_life;
}

TEST(RecordOnExit, ClearedTheMomentTheChildEnds) {
  FakeClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  std::optional<BackendInfo> record;
  ASSERT_TRUE(
      eventually([&] { return (record = read_runtime_info(shell.runtime_file())).has_value(); }));
  shell.state().store_info(*record);
  ASSERT_EQ(shell.info(), record);

  ::kill(static_cast<pid_t>(*shell.child_pid()), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !shell.info().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(clock.sleep_count(), 0u);
  // The dead child is still stored: nothing but its exit watch has looked.
  EXPECT_TRUE(shell.child_pid().has_value());
}

TEST(RecordOnExit, ARecordOfAnEndedChildIsNotStored) {
  FakeClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  std::optional<BackendInfo> record;
  ASSERT_TRUE(
      eventually([&] { return (record = read_runtime_info(shell.runtime_file())).has_value(); }));
  const auto life = stored_life(shell.state());
  ::kill(static_cast<pid_t>(*shell.child_pid()), SIGKILL);
  ASSERT_TRUE(
      eventually([&] { return life_ended(shell.state(), life); }, std::chrono::seconds(10)));

  // A waiter that read the file before the end stores the record after it.
  shell.state().store_info(*record);
  EXPECT_EQ(shell.info(), std::nullopt);
}

// A restart takes the old child out and stores a new one and its record
// before the old one's end is seen: that end leaves the new record alone.
TEST(RecordOnExit, TheOldChildsLateEndLeavesTheNewRecord) {
  FakeClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  shell.state().store_info(BackendInfo{"127.0.0.1", 40001, "tok-secret-1", std::nullopt});
  const auto old_life = stored_life(shell.state());
  std::optional<platform::os::ChildProcess> old_child;
  {
    auto guard = shell.state().child_lock.lock();
    old_child = std::exchange(shell.state().child, std::nullopt);
  }
  auto started = spawn_backend(shell.fake_launch(), shell.runtime_file(), shell.data_dir());
  ASSERT_TRUE(started.has_value()) << started.error();
  {
    auto guard = shell.state().child_lock.lock();
    shell.state().adopt_child(std::move(*started));
  }
  const BackendInfo fresh{"127.0.0.1", 40002, "tok-secret-2", std::nullopt};
  shell.state().store_info(fresh);

  old_child->stop();
  ASSERT_TRUE(
      eventually([&] { return life_ended(shell.state(), old_life); }, std::chrono::seconds(10)));
  EXPECT_EQ(shell.info(), fresh);
  EXPECT_FALSE(life_ended(shell.state(), stored_life(shell.state())));
}

}  // namespace
}  // namespace velmar::backend::testing
