#include "lib/lifecycle.h"

#include "backend/supervisor.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "engine/engine_control.h"

namespace velmar::lib {

void handle_window_event(platform::AppHandle& app, platform::Window& window,
                         const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
      if (event.prevent_close) event.prevent_close();
      window.hide();
      break;
    case platform::WindowEventKind::Destroyed:
      diagnostics::mark_clean_exit();
      engine::stop_engine(app);
      backend::stop_backend(app);
      break;
    case platform::WindowEventKind::PageGone:
      // The backend, the engine and the session carry on; only the page restarts.
      if (event.page_gone) {
        diagnostics::log_shell_event("warn", "web_process_terminated",
                                     nlohmann::json{{"window", window.label()},
                                                    {"reason", event.page_gone->reason},
                                                    {"reloaded", event.page_gone->reloading}});
      }
      break;
    default:
      break;
  }
}

void show_main_window(platform::AppHandle& app) {
  const auto window = app.get_window("main");
  if (!window) return;
  window->show();
  window->set_focus();
}

void on_tray_menu_event(platform::AppHandle& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    diagnostics::mark_clean_exit();
    engine::stop_engine(app);
    backend::stop_backend(app);
    app.exit(0);
  }
}

void on_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEventKind::Click &&
      event.button == platform::MouseButton::Left && event.state == platform::ButtonState::Up) {
    show_main_window(app);
  }
}

void on_run_event(platform::AppHandle&, const platform::RunEvent& event) {
  if (event.kind == platform::RunEventKind::Exit) diagnostics::mark_clean_exit();
}

}  // namespace velmar::lib
