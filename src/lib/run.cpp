#include "lib/run.h"

#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/config.h"
#include "app_config/identity.h"
#include "backend/backend_state.h"
#include "diagnostics/crash_state.h"
#include "diagnostics/event_log.h"
#include "engine/engine_state.h"
#include "platform/app.h"
#include "platform/os/thread.h"
#include "platform/panic.h"

namespace velmar::lib {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the compiled-in context on a thread with a large stack. A failure
// there has already been reported through the panic hook; the start ends with 101.
app_config::AppContext build_context_on_thread(app_config::AssetTable& assets) {
  std::optional<app_config::AppContext> context;
  bool failed = false;
  auto started = platform::os::run_on_thread_with_stack(
      kContextThreadStack, "context-creation", [&] {
        try {
          context = app_config::create_context_on_large_stack(&assets);
        } catch (const platform::PanicUnwind&) {
          failed = true;
        }
      });
  if (!started) platform::panic("unable to create thread with 8MiB stack");
  if (failed || !context) {
    std::fputs("velmar: the generated application context failed during creation\n", stderr);
    platform::exit_process(platform::kPanicExitCode);
  }
  return std::move(*context);
}

}  // namespace

void run() {
  diagnostics::log_shell_event("info", "app_start",
                               nlohmann::json{{"version", std::string(app_config::kVersion)}});

  platform::Builder builder;
  builder.manage(std::make_shared<backend::BackendState>())
      .manage(std::make_shared<engine::EngineState>())
      .manage(std::make_shared<diagnostics::CrashStateHolder>());

  app_config::AssetTable assets(app_config::embedded_asset_data());
  auto context = build_context_on_thread(assets);

  auto app = builder.build(std::move(context));
  if (!app) platform::panic(fmt::format("error while running the application: {}", app.error()));
  (*app)->run([](platform::AppHandle&, const platform::RunEvent&) {});
  // The event loop ends the process; never reached.
  platform::exit_process(platform::kPanicExitCode);
}

void shell_entry() {
  try {
    run();
  } catch (const platform::PanicUnwind&) {
    platform::exit_process(platform::kPanicExitCode);
  }
  platform::exit_process(platform::kPanicExitCode);
}

}  // namespace velmar::lib
