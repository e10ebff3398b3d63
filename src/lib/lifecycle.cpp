#include "lib/lifecycle.h"

#include <chrono>
#include <memory>
#include <utility>

#include "backend/supervisor.h"
#include "commands/dispatcher.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "engine/engine_control.h"

namespace velmar::lib {
namespace {

using namespace std::chrono_literals;

// A quit waits at most this long for the page to end (a hung page never
// does), then up to a second for the requests it sent as it ended.
constexpr auto kPageEndBound = 2000ms;
constexpr auto kRequestWaitStep = 20ms;
constexpr int kRequestWaitSteps = 50;

void stop_children_and_exit(platform::AppHandle& app) {
  diagnostics::mark_clean_exit();
  engine::stop_engine(app);
  backend::stop_backend(app);
  app.exit(0);
}

void stop_when_page_requests_end(platform::AppHandle& app, int steps_left) {
  if (commands::backend_requests_in_flight() == 0 || steps_left <= 0) {
    stop_children_and_exit(app);
    return;
  }
  app.run_after(kRequestWaitStep,
                [&app, steps_left] { stop_when_page_requests_end(app, steps_left - 1); });
}

void quit(platform::AppHandle& app) {
  // A second Quit while the first waits for the page adds nothing.
  if (diagnostics::quitting()) return;
  // The marker stays until the wait is over: a crash in it is a crash.
  diagnostics::set_quitting();
  // The page writes what it still holds (edits waiting for their save) as it
  // ends, through the backend that is stopped only once those are answered.
  auto went_on = std::make_shared<bool>(false);  // main thread only
  const auto go_on = [&app, went_on] {
    if (std::exchange(*went_on, true)) return;
    stop_when_page_requests_end(app, kRequestWaitSteps);
  };
  app.end_pages(go_on);
  app.run_after(kPageEndBound, go_on);
}

}  // namespace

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
    quit(app);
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
