#include "platform/webkitgtk/run_loop.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>

#include "app_config/identity.h"
#include "platform/os/termination.h"
#include "platform/panic.h"

namespace velmar::platform::webkitgtk {
namespace {

// A function handed to GLib once: run by the source, freed with it.
gboolean run_boxed_once(gpointer data) {
  guard_callback(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}
void free_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool gtk_ready() {
  static const bool ok = [] {
    g_set_prgname(std::string(app_config::kApplicationIdentifier).c_str());
    g_set_application_name(std::string(app_config::kProductName).c_str());
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_boxed_once,
                             new std::function<void()>(std::move(fn)), &free_boxed);
}

void run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &run_boxed_once,
                     new std::function<void()>(std::move(fn)), &free_boxed);
}

std::string page_event_script(std::string_view event, const nlohmann::json& payload) {
  return fmt::format("window.__VELMAR__ && window.__VELMAR__.__dispatch({}, {});",
                     nlohmann::json(std::string(event)).dump(),
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

RunLoop::RunLoop(std::function<void()> on_quit_signal)
    : on_quit_signal_(std::move(on_quit_signal)) {}

int RunLoop::run(std::function<void()> on_ready) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &run_boxed_once,
                  new std::function<void()>(std::move(on_ready)), &free_boxed);
  // The desktop session asks a program to quit with SIGTERM, a terminal with
  // SIGINT, a closed terminal or ended session with SIGHUP: each ends the
  // event loop normally, so the children are stopped and the exit event runs.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          guard_callback(static_cast<RunLoop*>(self)->on_quit_signal_);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // A quit asked during start-up was only noted; it is handled now.
  os::replay_deferred_termination();
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_.load();
}

void RunLoop::quit(int code) {
  exit_code_ = code;
  run_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace velmar::platform::webkitgtk
