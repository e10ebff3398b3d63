#include "engine/engine_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "diagnostics/crash_reports.h"
#include "engine/engine_paths.h"
#include "engine/engine_start.h"
#include "engine_fixture.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;

class EngineControl : public testing::EngineFixture {
 protected:
  std::uint32_t started_pid(std::size_t index = 0) {
    return runs("serve").at(index)["pid"].get<std::uint32_t>();
  }

  // Several watch periods of a clock running four times faster than real time.
  static void let_watchers_look() { std::this_thread::sleep_for(1500ms); }
};

TEST_F(EngineControl, InfoBeforeAnyStart) {
  auto& engine = new_engine_app();
  const auto info = get_engine_info(engine.app);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "engine not running");
}

TEST_F(EngineControl, KilledFromOutsideIsReportedOnce) {
  use_fake_engine();
  auto& engine = new_engine_app();  // the real clock: the first check comes after 2 s
  ASSERT_TRUE(start_engine(engine.app).has_value());
  const std::uint32_t pid = started_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  ASSERT_TRUE(testing::eventually([&] { return !engine.app.emitted().empty(); }));
  // Give a second report, if any, the time to appear.
  std::this_thread::sleep_for(2500ms);

  const auto emitted = engine.app.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "engine-died");
  EXPECT_EQ(emitted[0].payload, nlohmann::json(-9));

  const auto reports = crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto report = nlohmann::json::parse(read_file(reports[0]));
  EXPECT_EQ(report["kind"], "engine_died");
  EXPECT_EQ(report["details"], (nlohmann::json{{"exit_code", -9}}));

  const auto died = shell_events("engine_died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0]["level"], "error");
  EXPECT_EQ(died[0]["fields"], (nlohmann::json{{"exit_code", -9}}));

  const auto info = get_engine_info(engine.app);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "engine not running");
  EXPECT_TRUE(fs::exists(runtime_file()));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineControl, ExitCodeOfAnEngineThatEndsByItself) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_EXIT_AFTER", "1");
  env_.set("FAKE_ENGINE_EXIT_CODE", "7");
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ASSERT_TRUE(testing::eventually([&] { return !engine.app.emitted().empty(); }));
  EXPECT_EQ(engine.app.emitted().at(0).payload, nlohmann::json(7));
  EXPECT_EQ(shell_events("engine_died").at(0)["fields"]["exit_code"], 7);
}

TEST_F(EngineControl, StopReportsNothing) {
  use_fake_engine();
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));
  ASSERT_TRUE(start_engine(engine.app).has_value());
  const std::uint32_t pid = started_pid();
  ASSERT_TRUE(fs::exists(runtime_file()));

  stop_engine(engine.app);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_EQ(get_engine_info(engine.app).error(), "engine not running");

  let_watchers_look();
  EXPECT_TRUE(engine.app.emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
  EXPECT_TRUE(shell_events("engine_died").empty());
}

TEST_F(EngineControl, QuittingReportsNothing) {
  use_fake_engine();
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));
  const auto info = start_engine(engine.app);
  ASSERT_TRUE(info.has_value());
  const std::uint32_t pid = started_pid();

  struct ResetQuitting {
    ~ResetQuitting() { diagnostics::quitting_flag().store(false); }
  } reset;
  diagnostics::quitting_flag().store(true);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  let_watchers_look();
  EXPECT_TRUE(engine.app.emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
  EXPECT_TRUE(shell_events("engine_died").empty());
  // The watcher ended without touching the record.
  EXPECT_EQ(get_engine_info(engine.app), *info);
}

TEST_F(EngineControl, StopWithoutEngineDeletesALeftoverRuntimeFile) {
  auto& engine = new_engine_app();
  dir_.write("data/engine-runtime.json", "anything");
  stop_engine(engine.app);
  EXPECT_FALSE(fs::exists(runtime_file()));
  stop_engine(engine.app);  // nothing there: still quiet
  EXPECT_TRUE(engine.app.emitted().empty());
  EXPECT_FALSE(fs::exists(event_log()));
}

TEST_F(EngineControl, RestartNeverReturnsTheOldRecord) {
  use_fake_engine();
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));
  const auto first = start_engine(engine.app);
  ASSERT_TRUE(first.has_value());
  const std::uint32_t old_pid = started_pid();

  const auto second = restart_engine(engine.app);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(runs("serve").size(), 2u);
  const std::uint32_t new_pid = started_pid(1);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(process_gone(old_pid));
  EXPECT_FALSE(process_gone(new_pid));
  EXPECT_EQ(read_engine_runtime(read_file(runtime_file()))->pid, new_pid);
  EXPECT_EQ(get_engine_info(engine.app), *second);
  EXPECT_EQ(shell_events("engine_spawned").size(), 2u);

  // Neither the old engine's end nor the later watchers report anything.
  let_watchers_look();
  EXPECT_TRUE(engine.app.emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
}

TEST_F(EngineControl, RestartFailsAsStartDoes) {
  use_fake_engine();
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  env_.set("VELMAR_ENGINE_BIN", (dir_ / "gone").native());
  env_.set("PATH", (dir_ / "empty-path").native());
  const auto result = restart_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the built-in AI engine binary was not found");
  EXPECT_TRUE(process_gone(started_pid()));
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
  EXPECT_FALSE(fs::exists(runtime_file()));
}

}  // namespace
}  // namespace velmar::engine
