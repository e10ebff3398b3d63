// Supervision of the backend child: the 2-second watch with its restart
// policy, the manual restart, the stop at quit and the fatal start-up path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/launch.h"
#include "common/time.h"
#include "platform/app.h"

namespace velmar::backend {

inline constexpr std::chrono::milliseconds kSupervisorPeriod{2'000};
inline constexpr std::chrono::milliseconds kRespawnPause{3'000};
inline constexpr std::chrono::seconds kRestartWindow{3'600};
inline constexpr std::size_t kMaxRestartsPerWindow = 3;
inline constexpr std::string_view kStartupFailureTitle = "Velmar could not start";
inline constexpr int kStartupFailureExitCode = 1;
// The manual restart's answer once the shell is quitting: it starts nothing.
inline constexpr std::string_view kQuittingRestartError =
    "couldn't start the backend: the app is quitting";

// Drops the attempts that are 3,600 s old or older, counted in whole seconds
// (3,599.9 s old stays).
void prune_restart_history(std::vector<time::Clock::time_point>& history,
                           time::Clock::time_point now);

// Marks a supervisor as running and starts `supervise_backend` on a detached thread.
void start_backend_supervisor(platform::AppHandle& app, Launch launch,
                              std::filesystem::path runtime_file, std::filesystem::path data_dir);

// Thread body: checks the child every 2 s; restarts a dead one at most 3
// times in any hour, then writes a crash report and emits "sidecar-died".
// Nothing is reported or restarted once the shell is quitting.
void supervise_backend(platform::AppHandle& app, Launch launch, std::filesystem::path runtime_file,
                       std::filesystem::path data_dir, std::shared_ptr<std::atomic<bool>> running);

// Replaces the backend and waits up to 30 s for its report; starts a new
// supervisor when none runs. Serialised with other restarts.
std::expected<void, std::string> restart_backend_now(platform::AppHandle& app);

// Terminates the stored child, if any, after a start in progress has stored
// its own; never fails. Run after the quitting flag is set, it leaves no backend.
void stop_backend(platform::AppHandle& app);

// What the fatal start-up path shows and how it ends the process.
struct StartupFailureUi {
  std::function<void(std::string_view title, std::string_view text)> show_error;
  std::function<void(int code)> exit;
};
// The error message box and the immediate process exit.
StartupFailureUi native_startup_failure_ui();

// Logs "startup_failed", runs the clean-exit marking, shows the error box and
// exits with code 1.
void show_startup_failure(std::string_view message, const StartupFailureUi& ui);
[[noreturn]] void show_startup_failure(std::string_view message);

// The set-up hook's answer to a failed first launch: logs
// "sidecar_spawn_failed" with `backend` and `error`, then shows
// "Failed to start the backend ({}): {}".
void fail_first_launch(const Launch& launch, std::string_view error, const StartupFailureUi& ui);
[[noreturn]] void fail_first_launch(const Launch& launch, std::string_view error);

}  // namespace velmar::backend
