/*
 * Watches, stops, restarts and describes the engine child process through the app's shared
 * EngineState: the child handle is guarded by child_lock and the reported info by info_lock. Each
 * lock is held only briefly, and the shown functions never hold both at once. Restarting stops the
 * old engine before starting the new one.
 */
#include "engine/engine_control.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "engine/engine_paths.h"
#include "engine/engine_start.h"

namespace velmar::engine {

// Polls every kWatchPeriod. Returns on quit, when the child is already gone, or after reporting
// one exit.
void watch_engine_exit(platform::AppHandle& app) {
  EngineState& state = app.state<EngineState>();
  while (true) {
    state.clock.sleep_for(kWatchPeriod);
    if (diagnostics::quitting()) return;

    std::optional<int> exit_code;
    {
      auto guard = state.child_lock.lock();
      if (!state.child) return;
      // A failing check counts as still running.
      const auto status = state.child->try_wait();
      if (status && status->has_value()) {
        exit_code = **status;
        // Clearing the child here leaves a later stop_engine nothing to stop.
        state.child.reset();
      }
    }
    if (!exit_code) continue;

    // Found while the shell quits: not a crash.
    if (diagnostics::quitting()) return;
    {
      auto guard = state.info_lock.lock();
      state.info.reset();
    }
    diagnostics::write_crash_report("engine_died", nlohmann::json{{"exit_code", *exit_code}});
    diagnostics::log_shell_event("error", "engine_died", nlohmann::json{{"exit_code", *exit_code}});
    app.emit("engine-died", nlohmann::json(*exit_code));
    return;
  }
}

void stop_engine(platform::AppHandle& app) {
  EngineState& state = app.state<EngineState>();
  std::optional<platform::os::ChildProcess> child;
  {
    auto guard = state.child_lock.lock();
    // The child is taken out under the lock but stopped outside it, so the watcher is not blocked
    // meanwhile.
    child = std::exchange(state.child, std::nullopt);
  }
  if (child) {
    child->stop();
    child.reset();
  }
  {
    auto guard = state.info_lock.lock();
    state.info.reset();
  }
  std::error_code ec;
  // Failures, such as an absent file, are deliberately ignored through ec.
  std::filesystem::remove(engine_paths(app).runtime_file, ec);
}

std::expected<EngineInfo, std::string> restart_engine(platform::AppHandle& app) {
  stop_engine(app);
  return start_engine(app);
}

std::expected<EngineInfo, std::string> get_engine_info(platform::AppHandle& app) {
  EngineState& state = app.state<EngineState>();
  auto guard = state.info_lock.lock();
  // Info is cleared by stop and by a detected exit, so either leads here.
  if (!state.info) return std::unexpected(std::string(kEngineNotRunning));
  return *state.info;
}

}  // namespace velmar::engine
