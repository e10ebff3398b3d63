// Shared pieces of the backend tests: clocks that run the supervisor's
// seconds and hours fast, a scripted quitting flag, readers of the event log
// and of the fake backend's start records, and a fixture that launches the
// backend the way the set-up hook does.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_state.h"
#include "backend/launch.h"
#include "backend/supervisor.h"
#include "diagnostics/event_log.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::backend {

inline void PrintTo(const BackendInfo& info, std::ostream* os) {
  *os << to_json(info).dump();
}

}  // namespace velmar::backend

namespace velmar::backend::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using velmar::testing::FakeAppHandle;
using velmar::testing::FakeClock;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

inline constexpr const char* kFakeBackend = VELMAR_FAKE_BACKEND;
inline constexpr const char* kWriteChunks = VELMAR_WRITE_CHUNKS;
inline constexpr const char* kDevBackendDir = VELMAR_DEVBACKEND_DIR;

// Time that runs `factor` times faster than real time, so real processes
// and the supervisor's periods keep their proportions. `advance` jumps ahead.
// Every sleep is recorded; `on_sleep` runs after each one. With the default
// factor a backend has 1.5 s of real time to report within the 30-s wait,
// which leaves room for a loaded machine.
class DilatedClock final : public time::Clock {
 public:
  explicit DilatedClock(int factor = 20) : factor_(factor) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_locked();
  }

  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(std::chrono::microseconds(duration) / factor_);
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      hook = on_sleep_;
    }
    if (hook) hook(duration);
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }

  void set_on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  time_point now_locked() {
    const auto real = std::chrono::steady_clock::now() - real_start_;
    return time_point(std::chrono::hours(1000)) + real * factor_ + offset_;
  }

  std::mutex mutex_;
  const int factor_;
  const std::chrono::steady_clock::time_point real_start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds offset_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

// The quitting flag as the supervisor reads it: false until the `flip_at`-th
// read (0: never), until `when` first holds at a read, or until `set`;
// `on_flip` runs at the read that flips it.
class ScriptedQuitting {
 public:
  bool read() {
    const int n = ++reads_;
    if (set_.load()) return true;
    if ((flip_at_ > 0 && n >= flip_at_) || flipped_.load() || (when && when())) {
      if (!flipped_.exchange(true) && on_flip) on_flip();
      return true;
    }
    return false;
  }
  void set() { set_.store(true); }
  int reads() const { return reads_.load(); }
  void flip_at(int n) { flip_at_ = n; }
  std::function<void()> on_flip;
  std::function<bool()> when;

 private:
  std::atomic<int> reads_{0};
  std::atomic<bool> set_{false};
  std::atomic<bool> flipped_{false};
  int flip_at_ = 0;
};

// The event log's lines, in order.
inline std::vector<json> event_lines() {
  std::vector<json> lines;
  std::ifstream in(diagnostics::event_log_path());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

inline std::vector<std::string> event_names(const std::vector<json>& lines) {
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.at("event").get<std::string>());
  return names;
}

// The `fields` of every line with this event name.
inline std::vector<json> events_named(std::string_view name) {
  std::vector<json> found;
  for (const auto& l : event_lines()) {
    if (l.at("event") == name) found.push_back(l.value("fields", json(nullptr)));
  }
  return found;
}

// A process that exists and is not a zombie.
inline bool process_alive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return false;
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// The process has ended and been waited for: not even a zombie is left.
inline bool process_reaped(std::uint32_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Polls `done` in real time; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A temporary home for one test: logs, crash reports and app data in a
// temporary directory, the fake backend's records, a fake application handle
// with a BackendState on the given clock and scripted quitting flag.
class ShellFixture {
 public:
  explicit ShellFixture(time::Clock& clock, std::string plan = "report")
      : env_{{"VELMAR_LOG_DIR", (dir_ / "logs").string()},
             {"VELMAR_CONFIG", (dir_ / "config" / "config.json").string()},
             {"FAKE_BACKEND_DIR", (dir_ / "starts").string()},
             {"FAKE_BACKEND_PLAN", plan},
             {"VELMAR_BACKEND", std::nullopt},
             {"VI_VIVUROVAD_BACKEND", std::nullopt},
             {"HF_HOME", std::nullopt}} {
    std::filesystem::create_directories(dir_ / "starts");
    std::filesystem::create_directories(dir_ / "data");
    diagnostics::quitting_flag().store(false);
    state_ = std::make_shared<BackendState>(clock, [this] { return quitting.read(); });
    app.manage(state_);
  }

  ~ShellFixture() { shutdown(); }

  // Like the tray's Quit: every supervisor ends and every backend is ended
  // (before the environment and the directory go).
  void shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    quitting.set();
    if (!eventually([&] { return !state_->supervisor_running->load(); }, 30s)) {
      ADD_FAILURE() << "the supervisor did not end";
    }
    stop_backend(app);
    std::this_thread::sleep_for(20ms);  // lets the thread finish after clearing the flag
  }

  BackendState& state() { return *state_; }
  std::filesystem::path runtime_file() const { return dir_ / "data" / "backend-runtime.json"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  const TempDir& dir() const { return dir_; }
  Launch fake_launch() const { return Sidecar{kFakeBackend}; }

  // The set-up hook's steps: launch context, first child, supervisor. A fake
  // backend is given time to take its start number.
  void launch_like_setup(const Launch& launch, bool with_supervisor = true,
                         bool fake_backend = true) {
    {
      auto guard = state_->launch_lock.lock();
      state_->launch = LaunchContext{runtime_file(), data_dir(), launch};
    }
    const auto before = starts().size();
    auto child = spawn_backend(launch, runtime_file(), data_dir());
    ASSERT_TRUE(child.has_value()) << child.error();
    // A backend killed before it took its number would leave it to the next one.
    if (fake_backend) {
      ASSERT_TRUE(eventually([&] { return starts().size() > before; }, 10s));
    }
    {
      auto guard = state_->child_lock.lock();
      state_->adopt_child(std::move(*child));
    }
    if (with_supervisor) start_backend_supervisor(app, launch, runtime_file(), data_dir());
  }

  // The fake backend's start records, in start order.
  std::vector<json> starts() const {
    std::vector<json> out;
    for (int n = 1;; ++n) {
      const auto path = dir_ / "starts" / ("start-" + std::to_string(n));
      if (!std::filesystem::exists(path)) return out;
      std::string text;
      // The record is written right after the file is created.
      eventually([&] { return !(text = read_file(path)).empty(); }, 5s);
      out.push_back(text.empty() ? json(nullptr) : json::parse(text));
    }
  }

  std::optional<std::uint32_t> child_pid() {
    auto guard = state_->child_lock.lock();
    if (!state_->child) return std::nullopt;
    return state_->child->pid();
  }

  std::optional<BackendInfo> info() {
    auto guard = state_->info_lock.lock();
    return state_->info;
  }

  bool supervisor_running() const { return state_->supervisor_running->load(); }

  // Every fake backend ever started has ended, except the one stored now.
  void expect_no_untracked_backend() {
    const auto stored = child_pid();
    for (const auto& start : starts()) {
      // A start stopped between taking its number and writing its record
      // (a quit that came right after the spawn) never got to run.
      if (start.is_null()) continue;
      const auto pid = start.at("pid").get<std::uint32_t>();
      if (stored && *stored == pid) continue;
      EXPECT_FALSE(process_alive(pid)) << "backend " << pid << " runs untracked";
    }
  }

  // Neither log holds a token of the fake backend.
  void expect_no_token_in_logs() {
    for (const auto& file : {diagnostics::event_log_path(), dir_ / "logs" / "backend.log"}) {
      EXPECT_EQ(read_file(file).find("tok-secret"), std::string::npos) << file;
    }
  }

  ScriptedQuitting quitting;
  FakeAppHandle app;

 private:
  TempDir dir_{"velmar-backend-test"};
  ScopedEnv env_;
  bool shut_down_ = false;
  std::shared_ptr<BackendState> state_;
};

}  // namespace velmar::backend::testing
