// Shared pieces of the lifecycle and set-up tests: private directories, a
// shell with both managed states, children that stand in for the backend and
// the engine, and a reader of the event log.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/backend_state.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "engine/engine_state.h"
#include "platform/os/process.h"
#include "support/fake_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::lib::testing {

using namespace std::chrono_literals;
using velmar::testing::FakeAppHandle;
using velmar::testing::FakeWindow;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

inline platform::os::ChildProcess spawn_sleeper() {
  auto child = platform::os::ChildProcess::spawn({.program = "sleep", .args = {"60"}});
  if (!child) throw std::runtime_error("cannot start sleep: " + child.error().text());
  return std::move(*child);
}

// True while `pid` exists and has not ended (an ended child not yet reaped counts as gone).
inline bool process_running(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// A FakeAppHandle that can look at the state at the moment of an exit
// request, stop the set-up hook right after its tray, or have no icon.
class HookedApp : public FakeAppHandle {
 public:
  void exit(int code) override {
    if (on_exit) on_exit(code);
    FakeAppHandle::exit(code);
  }
  app_config::Image default_window_icon() override {
    return no_icon ? app_config::Image{} : FakeAppHandle::default_window_icon();
  }
  std::expected<void, std::string> build_tray_icon(platform::TrayIconSettings settings) override {
    if (!stop_after_tray) return FakeAppHandle::build_tray_icon(std::move(settings));
    tray = std::move(settings);
    return std::unexpected(std::string("stopped after the tray"));
  }

  std::function<void(int)> on_exit;
  bool no_icon = false;
  bool stop_after_tray = false;
};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    env_.set("VELMAR_LOG_DIR", (dir_ / "logs").native());
    env_.set("VELMAR_CONFIG", (dir_ / "config/config.json").native());
    app_.app_data_dir_ = dir_ / "data";
    app_.manage(backend_).manage(engine_);
    // The flag is process-wide and never cleared by the shell; each test starts before any quit.
    diagnostics::quitting_flag().store(false);
    dir_.write("logs/crash/session.lock", R"({"pid":1,"started_at":"2024-01-01T00:00:00.000Z"})");
  }

  ~LifecycleTest() override {
    for (auto* child : {&backend_->child, &engine_->child}) {
      if (*child) {
        (void)(*child)->terminate();
        (void)(*child)->wait();
      }
    }
    diagnostics::quitting_flag().store(false);
  }

  // Puts a running stand-in child into each state; returns their pids (backend, engine).
  std::pair<std::uint32_t, std::uint32_t> start_children() {
    backend_->child = spawn_sleeper();
    engine_->child = spawn_sleeper();
    return {backend_->child->pid(), engine_->child->pid()};
  }

  std::filesystem::path marker() const { return dir_ / "logs/crash/session.lock"; }

  // The `event` of every line of the event log, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "logs" / diagnostics::kEventLogFileName);
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
    }
    return out;
  }

  // Nothing of a quit happened: no marking, no exit request, both children still running.
  void expect_untouched(std::uint32_t backend_pid, std::uint32_t engine_pid) {
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(std::filesystem::exists(marker()));
    EXPECT_FALSE(diagnostics::quitting());
    EXPECT_TRUE(app_.exit_codes().empty());
    ASSERT_TRUE(backend_->child.has_value());
    ASSERT_TRUE(engine_->child.has_value());
    EXPECT_TRUE(process_running(backend_pid));
    EXPECT_TRUE(process_running(engine_pid));
  }

  TempDir dir_{"velmar-lifecycle"};
  ScopedEnv env_;
  std::shared_ptr<backend::BackendState> backend_ = std::make_shared<backend::BackendState>();
  std::shared_ptr<engine::EngineState> engine_ = std::make_shared<engine::EngineState>();
  HookedApp app_;
};

}  // namespace velmar::lib::testing
