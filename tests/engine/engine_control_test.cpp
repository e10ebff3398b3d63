/*
 * Tests the engine supervisor through start_engine, stop_engine, restart_engine and
 * get_engine_info on a fake application that runs the fake engine binary. An end the supervisor
 * did not ask for must leave exactly one "engine-died" event carrying the exit code, one crash
 * report and one engine_died shell event. A stop, a restart, or an end while the quitting flag is
 * set must leave none of these. Timing comes from the Clock each application is given: the real
 * clock, a ScaledClock running faster, GatedClock whose watch periods end only when released, or
 * AfterTheRunner. EngineRunners checks that the runners an engine starts do not outlive it.
 * Results are read through the fixture: the record of runs, the event log, the crash directory and
 * the runtime file.
 */
#include "engine/engine_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  // The pid the fake engine recorded for its index-th run with "serve" as the first argument. at()
  // throws if fewer runs were recorded.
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
  // A SIGKILL from outside is an end nobody asked for, so the payload, the crash report and the
  // shell event all carry -9, the negated signal number.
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
  // The runtime file is left in place after an unrequested death, whereas stop_engine removes it.
  EXPECT_TRUE(fs::exists(runtime_file()));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineControl, ExitCodeOfAnEngineThatEndsByItself) {
  use_fake_engine();
  // The fake engine ends by itself with code 7, and that positive code reaches both the emitted
  // payload and the shell event.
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

  // By the time stop_engine returns, the process is gone and the runtime file removed. The watcher
  // that later sees the end must stay silent.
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

  // The destructor restores the flag even when an ASSERT returns from the test early, so later
  // tests do not run as if the application were quitting.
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
  // The leftover file is not valid JSON, yet stop removes it. A second stop with no file emits
  // nothing and creates no event log.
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
  // The new engine is the second serve run in the record. The runtime file and get_engine_info
  // both show its pid, and two engine_spawned events are logged.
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
  // Both the explicit binary path and PATH lead nowhere, so the new start finds no binary. The old
  // engine has already been stopped, leaving no record and no runtime file.
  env_.set("VELMAR_ENGINE_BIN", (dir_ / "gone").native());
  env_.set("PATH", (dir_ / "empty-path").native());
  const auto result = restart_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the built-in AI engine binary was not found");
  EXPECT_TRUE(process_gone(started_pid()));
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
  EXPECT_FALSE(fs::exists(runtime_file()));
}

// A clock whose watch periods end only when the test lets them; every other
// wait (the readiness polls) takes real time.
class GatedClock final : public time::Clock {
 public:
  // Readings are real time, so durations the supervisor measures stay genuine while only the watch
  // sleeps are gated.
  time_point now() override { return std::chrono::steady_clock::now(); }

  void sleep_for(std::chrono::milliseconds duration) override {
    if (duration != kWatchPeriod) {
      std::this_thread::sleep_for(duration);
      return;
    }
    // Each gated sleep counts itself in waiting_ and wakes wait_for_watchers, then blocks until a
    // permit exists and consumes exactly one. A release larger than the number waiting leaves
    // permits for watchers that arrive later.
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --waiting_;
  }

  // Lets `n` watch periods end.
  void release(int n) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }

  // True once `n` watchers wait in a period.
  bool wait_for_watchers(int n) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 s and returns false, so a watcher that never arrives fails the assertion
    // instead of hanging the test.
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int permits_ = 0;
};

// The same restore-on-exit as ResetQuitting, at namespace scope for the gated tests.
struct QuittingReset {
  ~QuittingReset() { diagnostics::quitting_flag().store(false); }
};

// The state letter in /proc/<pid>/stat sits two characters after the last ')', because the command
// name in parentheses may itself contain ')'. An empty read means the process is gone, and 'Z'
// means it is a zombie not yet reaped.
bool ended(std::uint32_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// The watcher has passed its first look at the quitting flag when the Quit
// comes; the engine's end it then finds is not reported.
TEST_F(EngineControl, QuittingBetweenTheWatchersTwoChecksReportsNothing) {
  use_fake_engine();
  auto clock = std::make_unique<GatedClock>();
  GatedClock& gate = *clock;
  auto& engine = new_engine_app(std::move(clock));
  const auto info = start_engine(engine.app);
  ASSERT_TRUE(info.has_value()) << info.error();
  ASSERT_TRUE(gate.wait_for_watchers(1));
  QuittingReset reset;
  auto& state = engine.app.state<EngineState>();
  {
    // The kill and the flag are both done while this lock is held. The watcher's next step, taken
    // only once it gets the lock, therefore finds a dead engine with the flag already set.
    auto guard = state.child_lock.lock();
    gate.release(1);  // the watcher reads the flag (not set), then waits for this lock
    std::this_thread::sleep_for(200ms);
    const auto pid = started_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(testing::eventually([&] { return ended(pid); }));
    diagnostics::quitting_flag().store(true);
  }
  // The pause lets the watcher take the lock and finish. The large release then lets any further
  // watch periods run, showing no later look reports the end either.
  std::this_thread::sleep_for(300ms);
  gate.release(100);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(engine.app.emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
  EXPECT_TRUE(shell_events("engine_died").empty());
  EXPECT_EQ(get_engine_info(engine.app), *info) << "the record stays as it was";
}

// After a restart the old watcher and the new one watch the same engine: its
// end is reported once.
TEST_F(EngineControl, TwoWatchersOfOneEngineReportItsEndOnce) {
  use_fake_engine();
  auto clock = std::make_unique<GatedClock>();
  GatedClock& gate = *clock;
  auto& engine = new_engine_app(std::move(clock));
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ASSERT_TRUE(restart_engine(engine.app).has_value());
  // Both watchers must be parked in a watch period before the kill, so each looks at the dead
  // engine once released.
  ASSERT_TRUE(gate.wait_for_watchers(2));
  const auto pid = started_pid(1);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return ended(pid); }));
  gate.release(100);
  ASSERT_TRUE(testing::eventually([&] { return !engine.app.emitted().empty(); }));
  std::this_thread::sleep_for(300ms);
  // This second release comes after the first report appeared and gives every watcher another
  // look, yet the count must stay at one.
  gate.release(100);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(engine.app.emitted().size(), 1u);
  EXPECT_EQ(engine.app.emitted()[0].payload, nlohmann::json(-9));
  EXPECT_EQ(crash_reports().size(), 1u);
  EXPECT_EQ(shell_events("engine_died").size(), 1u);
}

// A real engine starts model runners of its own, which hold gigabytes: none
// may be left behind, however the engine goes. The stand-in starts one runner
// that neither watches nor follows it.
class EngineRunners : public EngineControl {
 protected:
  EngineRunners() {
    use_fake_engine();
    // FAKE_ENGINE_CHILD_PID names the file that runners() reads runner pids from.
    env_.set("FAKE_ENGINE_CHILD_PID", runner_file().native());
    env_.set("FAKE_ENGINE_MAX_LIFETIME", "60");
  }

  // Kills any runner a failed test left alive, so it cannot outlive the test run.
  ~EngineRunners() override {
    for (const auto pid : runners()) {
      if (!runner_gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  fs::path runner_file() const { return dir_ / "runners"; }

  std::vector<std::uint32_t> runners() const {
    std::vector<std::uint32_t> out;
    std::istringstream in(read_file(runner_file()));
    // Reads whitespace-separated pids until extraction fails, so an empty read gives an empty
    // list.
    for (std::uint32_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  // Gone, or a zombie left to an init that does not reap.
  static bool runner_gone(std::uint32_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }

  void expect_runners_gone(std::size_t count) {
    // The count is checked first, so an empty list cannot pass the per-runner loop vacuously.
    ASSERT_TRUE(testing::eventually([&] { return runners().size() == count; }))
        << "the stand-in started no runner";
    for (const auto pid : runners()) {
      EXPECT_TRUE(testing::eventually([&] { return runner_gone(pid); }, 5s))
          << "runner " << pid << " outlived its engine";
    }
  }

  std::uint32_t first_runner() {
    EXPECT_TRUE(testing::eventually([&] { return !runners().empty(); }));
    // If no runner appears, the failure is recorded and 0 is returned rather than calling front()
    // on an empty vector.
    return runners().empty() ? 0 : runners().front();
  }
};

TEST_F(EngineRunners, StopEndsTheRunnersToo) {
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  // The runner must be alive while its engine runs, or the checks after stop would prove nothing.
  ASSERT_FALSE(runner_gone(first_runner()));
  stop_engine(engine.app);
  expect_runners_gone(1);
}

TEST_F(EngineRunners, RestartEndsTheOldEnginesRunners) {
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  const auto old_runner = first_runner();
  ASSERT_TRUE(restart_engine(engine.app).has_value());
  // The old runner must end within 5 s of the restart. The file then holds two pids in order, the
  // last being the new engine's runner.
  EXPECT_TRUE(testing::eventually([&] { return runner_gone(old_runner); }, 5s));
  ASSERT_TRUE(testing::eventually([&] { return runners().size() == 2; }));
  EXPECT_FALSE(runner_gone(runners().back())) << "the new engine keeps its own";
  stop_engine(engine.app);
  expect_runners_gone(2);
}

TEST_F(EngineRunners, AnEngineThatEndsByItselfTakesItsRunnersAlong) {
  env_.set("FAKE_ENGINE_EXIT_AFTER", "1");
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ASSERT_TRUE(testing::eventually([&] { return !engine.app.emitted().empty(); }));
  expect_runners_gone(1);
}

// The readiness wait's time runs fast, but only once the runner is there: the
// start gives up on an engine that has started something.
class AfterTheRunner final : public time::Clock {
 public:
  explicit AfterTheRunner(std::function<bool()> runner_started)
      : runner_started_(std::move(runner_started)) {}
  time_point now() override { return scaled_.now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    // Each sleep first waits in real time, through eventually, until a runner has appeared, then
    // sleeps at twenty times speed. The readiness limit thus passes quickly, but only once the
    // engine has started something that must be cleaned up.
    testing::eventually(runner_started_);
    scaled_.sleep_for(duration);
  }

 private:
  std::function<bool()> runner_started_;
  testing::ScaledClock scaled_{20};
};

TEST_F(EngineRunners, AnEngineThatNeverListensTakesItsRunnersAlong) {
  // With listening put off forever, the start times out with an error naming the 10s limit, and
  // the runner already started must still be ended.
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  auto& engine =
      new_engine_app(std::make_unique<AfterTheRunner>([this] { return !runners().empty(); }));
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  expect_runners_gone(1);
}

}  // namespace
}  // namespace velmar::engine
