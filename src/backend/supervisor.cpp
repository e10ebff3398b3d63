#include "backend/supervisor.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "backend/backend_state.h"
#include "backend/runtime_info.h"
#include "common/panic.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "platform/os/thread.h"

namespace velmar::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class After { Watch, End };

RecordCheck from_stored_child(BackendState& state) {
  return [&state](const BackendInfo& info) { return refuse_unless_from_child(state, info); };
}

// Starts a backend and stores it, or starts nothing once the shell is
// quitting: a quit that has already stopped the backend must not find a new
// one behind it.
struct SpawnResult {
  bool quitting = false;
  std::optional<std::string> error;
};
SpawnResult spawn_and_store(BackendState& state, const LaunchContext& ctx) {
  std::lock_guard spawn(state.spawn_lock);
  if (state.quitting()) return {.quitting = true};
  auto spawned = spawn_backend(ctx.launch, ctx.runtime_file, ctx.data_dir);
  if (!spawned) return {.error = spawned.error()};
  auto guard = state.child_lock.lock();
  // Nothing stored is ever dropped without being ended.
  state.adopt_child(std::move(*spawned));
  return {};
}

// A supervisor's hold on `supervisor_running`. Its starter sets the flag and
// the supervisor clears it, both under `restart_lock`, so a manual restart
// that finds it false knows that no supervisor runs or will clear it later.
class RunningFlag {
 public:
  RunningFlag(std::mutex& restart_lock, std::shared_ptr<std::atomic<bool>> flag)
      : restart_lock_(restart_lock), flag_(std::move(flag)) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  // An end on any other path, an internal failure included.
  ~RunningFlag() {
    if (!held_) return;
    std::lock_guard restart(restart_lock_);
    flag_->store(false);
  }

  // The caller holds `restart_lock`.
  void release_locked() {
    flag_->store(false);
    held_ = false;
  }

 private:
  std::mutex& restart_lock_;
  std::shared_ptr<std::atomic<bool>> flag_;
  bool held_ = true;
};

// With `restart_lock` held: marks a supervisor as running and starts it.
void start_supervisor_locked(platform::AppHandle& app, Launch launch, fs::path runtime_file,
                             fs::path data_dir) {
  auto running = app.state<BackendState>().supervisor_running;
  running->store(true);
  try {
    platform::os::spawn_detached_thread([&app, launch = std::move(launch),
                                         runtime_file = std::move(runtime_file),
                                         data_dir = std::move(data_dir), running]() mutable {
      supervise_backend(app, std::move(launch), std::move(runtime_file), std::move(data_dir),
                        running);
    });
  } catch (const PanicUnwind&) {
    running->store(false);  // no thread: no supervisor
    throw;
  }
}

void take_out_and_kill(BackendState& state) {
  auto guard = state.child_lock.lock();
  if (auto child = std::exchange(state.child, std::nullopt)) child->stop();
}

// Called with the restart lock held, so that a manual restart that follows
// sees the supervisor gone and starts a new one.
void give_up(platform::AppHandle& app, BackendState& state, int exit_code) {
  if (state.quitting()) return;
  diagnostics::write_crash_report("sidecar_died",
                                  json{{"exit_code", exit_code}, {"restarts_exhausted", true}});
  diagnostics::log_shell_event("error", "sidecar_restart_giveup", json::object());
  app.emit("sidecar-died", exit_code);
}

// Restarts after a death. Each attempt holds the restart lock from its
// check to its end, so an automatic and a manual start never overlap.
After restart_policy(platform::AppHandle& app, BackendState& state, const LaunchContext& ctx,
                     std::vector<time::Clock::time_point>& history, int exit_code,
                     RunningFlag& running) {
  const std::string backend = describe_launch(ctx.launch);
  while (true) {
    if (state.quitting()) return After::End;
    std::unique_lock restart(state.restart_lock);
    {
      // A manual restart ran while we waited for the lock: watch its backend.
      auto guard = state.child_lock.lock();
      if (state.child) return After::Watch;
    }
    const auto now = state.clock.now();
    prune_restart_history(history, now);
    if (history.size() >= kMaxRestartsPerWindow) {
      give_up(app, state, exit_code);
      running.release_locked();
      return After::End;
    }
    history.push_back(now);

    const LeftOverFile left_over = clear_runtime_file(ctx.runtime_file);
    const SpawnResult spawned = spawn_and_store(state, ctx);
    if (spawned.quitting) return After::End;
    if (spawned.error) {
      diagnostics::log_shell_event("error", "sidecar_spawn_failed",
                                   json{{"error", *spawned.error}, {"restarted", true}});
      restart.unlock();
      state.clock.sleep_for(kRespawnPause);
      continue;
    }
    diagnostics::log_shell_event("warn", "sidecar_restarted", json{{"attempt", history.size()}});

    auto info = wait_for_runtime_info(ctx.runtime_file, kRuntimeInfoTimeout, state.clock,
                                      from_stored_child(state), left_over);
    // The quit stops the stored child itself; a late report is not news.
    if (state.quitting()) return After::End;
    if (!info) {
      diagnostics::log_shell_event("error", "sidecar_no_runtime_info",
                                   json{{"backend", backend}, {"restarted", true}});
      take_out_and_kill(state);
      continue;
    }
    state.store_info(std::move(*info));
    diagnostics::log_shell_event("info", "backend_ready",
                                 json{{"backend", backend}, {"restarted", true}});
    app.emit("backend-restored", nullptr);
    return After::Watch;
  }
}

// No child and no manual restart seen: end, unless a restart is about to
// store one. Deciding under the restart lock means a restart that follows
// finds `running` false and starts a new supervisor.
bool end_for_lack_of_child(BackendState& state, RunningFlag& running) {
  std::unique_lock restart(state.restart_lock, std::try_to_lock);
  if (!restart.owns_lock()) return false;
  {
    auto guard = state.child_lock.lock();
    if (state.child) return false;
  }
  running.release_locked();
  return true;
}

}  // namespace

void prune_restart_history(std::vector<time::Clock::time_point>& history,
                           time::Clock::time_point now) {
  std::erase_if(history, [&](const auto& at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kRestartWindow;
  });
}

void start_backend_supervisor(platform::AppHandle& app, Launch launch, fs::path runtime_file,
                              fs::path data_dir) {
  std::lock_guard restart(app.state<BackendState>().restart_lock);
  start_supervisor_locked(app, std::move(launch), std::move(runtime_file), std::move(data_dir));
}

void supervise_backend(platform::AppHandle& app, Launch launch, fs::path runtime_file,
                       fs::path data_dir, std::shared_ptr<std::atomic<bool>> running) {
  auto& state = app.state<BackendState>();
  RunningFlag holds(state.restart_lock, std::move(running));
  const LaunchContext ctx{std::move(runtime_file), std::move(data_dir), std::move(launch)};
  std::vector<time::Clock::time_point> history;

  while (true) {
    state.clock.sleep_for(kSupervisorPeriod);
    if (state.quitting()) return;

    std::optional<int> exit_code;
    bool has_child = false;
    {
      auto guard = state.child_lock.lock();
      if (state.child) {
        has_child = true;
        // A failed check counts as still running.
        auto status = state.child->try_wait();
        if (status && *status) {
          exit_code = **status;
          state.child.reset();
        }
      }
    }
    if (!has_child) {
      if (state.restarting.load()) continue;
      if (end_for_lack_of_child(state, holds)) return;
      continue;
    }
    if (!exit_code) continue;

    if (state.quitting()) return;
    diagnostics::log_shell_event("error", "sidecar_died", json{{"exit_code", *exit_code}});
    {
      auto guard = state.info_lock.lock();
      state.info.reset();
    }
    if (restart_policy(app, state, ctx, history, *exit_code, holds) == After::End) return;
  }
}

std::expected<void, std::string> restart_backend_now(platform::AppHandle& app) {
  auto& state = app.state<BackendState>();
  std::optional<LaunchContext> ctx;
  {
    auto guard = state.launch_lock.lock();
    ctx = state.launch;
  }
  if (!ctx) return std::unexpected("the backend was never started, so there is nothing to restart");

  std::lock_guard restart(state.restart_lock);
  // Declared after the lock: cleared before the lock is released, on every way out.
  struct Restarting {
    std::atomic<bool>& flag;
    explicit Restarting(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Restarting() { flag.store(false); }
  } restarting(state.restarting);

  take_out_and_kill(state);
  {
    auto guard = state.info_lock.lock();
    state.info.reset();
  }
  const LeftOverFile left_over = clear_runtime_file(ctx->runtime_file);

  const std::string backend = describe_launch(ctx->launch);
  const SpawnResult spawned = spawn_and_store(state, *ctx);
  if (spawned.quitting) return std::unexpected(std::string(kQuittingRestartError));
  if (spawned.error) {
    diagnostics::log_shell_event("error", "sidecar_spawn_failed",
                                 json{{"error", *spawned.error}, {"manual", true}});
    return std::unexpected(fmt::format("couldn't start the backend: {}", *spawned.error));
  }
  diagnostics::log_shell_event("warn", "sidecar_restart_manual", json{{"backend", backend}});

  auto info = wait_for_runtime_info(ctx->runtime_file, kRuntimeInfoTimeout, state.clock,
                                    from_stored_child(state), left_over);
  if (!info) {
    take_out_and_kill(state);
    diagnostics::log_shell_event("error", "sidecar_no_runtime_info",
                                 json{{"backend", backend}, {"manual", true}});
    return std::unexpected(
        "The backend started but never reported its port. Check backend.log below.");
  }
  state.store_info(std::move(*info));
  diagnostics::log_shell_event("info", "backend_ready",
                               json{{"backend", backend}, {"manual_restart", true}});
  if (!state.supervisor_running->load() && !state.quitting()) {
    start_supervisor_locked(app, ctx->launch, ctx->runtime_file, ctx->data_dir);
  }
  return {};
}

void stop_backend(platform::AppHandle& app) {
  auto& state = app.state<BackendState>();
  // A start in progress finishes first: its child is then stored and stopped here.
  std::lock_guard spawn(state.spawn_lock);
  take_out_and_kill(state);
}

StartupFailureUi native_startup_failure_ui() {
  return StartupFailureUi{[](std::string_view title, std::string_view text) {
                            platform::message_box(title, text, platform::MessageLevel::Error);
                          },
                          [](int code) { exit_process(code); }};
}

void show_startup_failure(std::string_view message, const StartupFailureUi& ui) {
  diagnostics::log_shell_event("error", "startup_failed", json{{"message", message}});
  diagnostics::mark_clean_exit();
  ui.show_error(kStartupFailureTitle, message);
  ui.exit(kStartupFailureExitCode);
}

void show_startup_failure(std::string_view message) {
  show_startup_failure(message, native_startup_failure_ui());
  exit_process(kStartupFailureExitCode);
}

void fail_first_launch(const Launch& launch, std::string_view error, const StartupFailureUi& ui) {
  const std::string backend = describe_launch(launch);
  diagnostics::log_shell_event("error", "sidecar_spawn_failed",
                               json{{"backend", backend}, {"error", error}});
  show_startup_failure(fmt::format("Failed to start the backend ({}): {}", backend, error), ui);
}

void fail_first_launch(const Launch& launch, std::string_view error) {
  fail_first_launch(launch, error, native_startup_failure_ui());
  exit_process(kStartupFailureExitCode);
}

}  // namespace velmar::backend
