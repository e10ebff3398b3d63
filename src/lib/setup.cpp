/*
 * Sets the shell up once the application exists: first the tray, then the data folder, stale
 * runtime files and the engine's environment variables, then the backend. The launch context is
 * stored before the child is spawned. The child is adopted before the supervisor starts, and a
 * detached thread then waits for the backend to report ready.
 */
#include "lib/setup.h"

#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "backend/launch.h"
#include "backend/runtime_info.h"
#include "backend/supervisor.h"
#include "common/text.h"
#include "diagnostics/event_log.h"
#include "engine/engine_paths.h"
#include "lib/lifecycle.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/thread.h"
#include "platform/os/trust.h"

namespace velmar::lib {

// Separator items carry an empty id; both real items are enabled.
std::vector<platform::TrayMenuItem> tray_menu() {
  return {platform::TrayMenuItem{"show", "Show Velmar", true}, platform::TrayMenuItem::separator(),
          platform::TrayMenuItem{"quit", "Quit", true}};
}

std::expected<void, std::string> setup_app(platform::AppHandle& app) {
  platform::TrayIconSettings tray;
  tray.menu = tray_menu();
  // A left click then reaches on_tray_icon_event, which shows the main window, instead of opening
  // the menu.
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  // An icon with no pixel data leaves the tray's icon unset.
  if (const auto icon = app.default_window_icon(); !icon.rgba.empty()) tray.icon = icon;
  if (auto built = app.build_tray_icon(std::move(tray)); !built) return built;

  const auto own_data_dir = app.app_data_dir();
  // Without an application data folder the temporary folder is used, and that folder is then not
  // made private.
  const auto data_dir = own_data_dir.value_or(platform::os::temp_dir());
  // Checked at start-up, unless something changed it since; the temporary
  // folder is not the shell's. A folder that cannot be made is left so: the
  // backend then cannot report, and the page offers its recovery.
  (void)platform::os::open_trusted_directory(
      data_dir, {.create = true, .make_private = own_data_dir.has_value()});
  const auto runtime_file = data_dir / backend::kRuntimeFileName;

  engine::remove_stale_engine_runtime(app);
  platform::os::set_env("VELMAR_ENGINE_DIR", (data_dir / "engine").native());
  if (const auto engine_bin = engine::find_resource_engine(app)) {
    platform::os::set_env("VELMAR_ENGINE_BIN", engine_bin->native());
  }
  // What was cleared here is passed on to the readiness wait below.
  const auto left_over = backend::clear_runtime_file(runtime_file);

  const auto launch = backend::resolve_backend_launch();
  const std::string described = backend::describe_launch(launch);
  auto& state = app.state<backend::BackendState>();
  {
    auto guard = state.launch_lock.lock();
    state.launch = backend::LaunchContext{runtime_file, data_dir, launch};
  }

  auto child = backend::spawn_backend(launch, runtime_file, data_dir);
  if (!child) backend::fail_first_launch(launch, child.error());
  diagnostics::log_shell_event("info", "sidecar_spawned", nlohmann::json{{"backend", described}});
  {
    auto guard = state.child_lock.lock();
    state.adopt_child(std::move(*child));
  }

  backend::start_backend_supervisor(app, launch, runtime_file, data_dir);
  // The thread holds the backend state by shared pointer and copies of the other values, since it
  // may outlive this call.
  platform::os::spawn_detached_thread([state = app.states().shared_state<backend::BackendState>(),
                                       runtime_file, described,
                                       help = backend::startup_timeout_help(launch), left_over] {
    backend::await_backend_ready_shared(state, runtime_file, described, help, left_over);
  });
  return {};
}

}  // namespace velmar::lib
