#include "lib/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "app_config/config.h"
#include "app_config/identity.h"
#include "backend/backend_state.h"
#include "commands/dispatcher.h"
#include "common/panic.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/crash_state.h"
#include "diagnostics/event_log.h"
#include "diagnostics/migration.h"
#include "diagnostics/paths.h"
#include "engine/engine_state.h"
#include "lib/instance.h"
#include "lib/lifecycle.h"
#include "lib/setup.h"
#include "platform/app.h"
#include "platform/os/thread.h"
#include "platform/os/umask.h"
#include "platform/plugins/plugins.h"

namespace velmar::lib {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

constexpr std::string_view kAlreadyRunning =
    "Velmar is already running. Quit it from its menu-bar menu before opening another copy. "
    "Closing its window leaves it running in the background.";

// Logs the refusal, shows it and ends the process; nothing else has started yet.
[[noreturn]] void refuse_start(const std::string& message, int exit_code) {
  diagnostics::log_shell_event("warn", "app_instance_blocked",
                               nlohmann::json{{"message", message}});
  platform::message_box(app_config::kProductName, message, platform::MessageLevel::Info);
  exit_process(exit_code);
}

// Builds the compiled-in context on a thread with a large stack. A failure
// there has already been reported through the panic hook; the start ends with 101.
app_config::AppContext build_context_on_thread(app_config::AssetTable& assets) {
  std::optional<app_config::AppContext> context;
  bool failed = false;
  auto started =
      platform::os::run_on_thread_with_stack(kContextThreadStack, "context-creation", [&] {
        try {
          context = app_config::create_context_on_large_stack(&assets);
        } catch (const PanicUnwind&) {
          failed = true;
        }
      });
  if (!started) panic("unable to create thread with 8MiB stack");
  if (failed || !context) {
    std::fputs("velmar: the generated application context failed during creation\n", stderr);
    exit_process(kPanicExitCode);
  }
  return std::move(*context);
}

}  // namespace

void run() {
  platform::os::keep_created_files_private();
  platform::prepare_process_environment();
  // Nothing reaches a folder before it is checked, the event log included:
  // resolving the folders logs where they are, and a refused folder gets
  // nothing, not even this refusal's log line.
  diagnostics::hold_event_log();
  diagnostics::resolve_app_paths();
  if (auto folders = diagnostics::prepare_app_folders(); !folders) {
    std::fprintf(stderr, "velmar: %s\n", folders.error().c_str());
    platform::message_box(app_config::kProductName, folders.error(), platform::MessageLevel::Error);
    exit_process(1);
  }
  diagnostics::release_event_log();

  const auto config_dir = diagnostics::config_dir();
  const auto session_marker = diagnostics::session_marker_path();
  auto outcome = acquire_instance_lock(config_dir, session_marker);
  if (std::holds_alternative<AnotherInstance>(outcome))
    refuse_start(std::string(kAlreadyRunning), 0);
  if (const auto* error = std::get_if<InstanceLockError>(&outcome)) {
    refuse_start(fmt::format("Could not lock the app data directory: {}", error->error), 1);
  }
  // Held for the life of the process; released only if a failure unwinds out of here.
  auto instance_lock = std::move(std::get<InstanceLocked>(outcome));

  diagnostics::install_crash_handler();
  const diagnostics::CrashState previous = diagnostics::detect_previous_crash();

  diagnostics::log_shell_event("info", "app_start",
                               nlohmann::json{{"version", std::string(app_config::kVersion)}});

  platform::Builder builder;
  builder.plugin(platform::plugins::opener())
      .plugin(platform::plugins::global_shortcut())
      .plugin(platform::plugins::notification())
      .plugin(platform::plugins::updater())
      .plugin(platform::plugins::process());
  builder.manage(std::make_shared<backend::BackendState>())
      .manage(std::make_shared<engine::EngineState>())
      .manage(
          std::make_shared<diagnostics::CrashStateHolder>(diagnostics::CrashStateHolder{previous}));
  builder.invoke_handler(commands::dispatch_app_command)
      .setup(setup_app)
      .on_window_event(handle_window_event)
      // A quit asked by the session or a terminal is the tray's Quit.
      .on_termination_request([](platform::AppHandle& app) { on_tray_menu_event(app, "quit"); });

  app_config::AssetTable assets(app_config::embedded_asset_data());
  auto context = build_context_on_thread(assets);

  auto app = builder.build(std::move(context));
  if (!app) panic(fmt::format("error while running the application: {}", app.error()));
  (*app)->run(on_run_event);
  std::unreachable();  // run() ends the process; the compiler cannot see that through the call
}

void shell_entry() {
  try {
    run();
  } catch (const PanicUnwind&) {
    exit_process(kPanicExitCode);
  }
  exit_process(kPanicExitCode);
}

}  // namespace velmar::lib
