/*
 * Keeps every window by label and wires each new one to the host. create() builds the window from
 * the shared view parts, stores it and connects its signals, and only then opens it. The handlers
 * turn bridge messages, navigation decisions, page-process deaths, close requests, destruction and
 * focus changes into calls on the host. A destroyed window stays in the map, but find() and
 * alive() skip it.
 */
#include "platform/webkitgtk/windows.h"

#include "platform/webkitgtk/navigation_policy.h"

namespace velmar::platform::webkitgtk {
namespace {

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  // Any other reason is reported as "terminated-by-api".
  return reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded-memory-limit"
                                                              : "terminated-by-api";
}

}  // namespace

std::shared_ptr<GtkWindowImpl> Windows::create(const app_config::WindowSettings& settings) {
  auto window = std::make_shared<GtkWindowImpl>(settings, parts_);
  // A second window with the same label takes the first one's place in the map.
  windows_[settings.label] = window;
  connect(*window);
  // Opened after connect(), so the first load's and show's events already find their handlers.
  window->open(settings);
  return window;
}

std::shared_ptr<GtkWindowImpl> Windows::find(std::string_view label) const {
  const auto it = windows_.find(label);
  // A window GTK destroyed is still in the map but answered as absent.
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<GtkWindowImpl>> Windows::alive() const {
  std::vector<std::shared_ptr<GtkWindowImpl>> live;
  for (const auto& [label, window] : windows_) {
    if (window->alive()) live.push_back(window);
  }
  return live;
}

void Windows::release() {
  // Covers every window, destroyed or not; a destroyed one's release only disconnects its handlers
  // and drops a kept failed view.
  for (auto& [label, window] : windows_) window->release();
}

// C callbacks: failures end in guard_callback.
void Windows::connect(GtkWindowImpl& window) {
  auto& signals = window.signals();
  // The handlers hold raw pointers; they stay valid because release() disconnects the handlers
  // while the window and host still exist.
  GtkWindowImpl* self = &window;
  WindowHost* host = &host_;

  signals.connect(window.content(), "script-message-with-reply-received::velmar",
                  [host, self](WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply) -> gboolean {
                    // Returning TRUE marks the message as handled; the host answers it through
                    // `reply`.
                    guard_callback([&] { host->invoke_message(self->view(), value, reply); });
                    return TRUE;
                  });

  WebKitWebView* view = window.view();
  signals.connect(
      view, "decide-policy",
      [](WebKitWebView*, WebKitPolicyDecision* decision,
         WebKitPolicyDecisionType type) -> gboolean { return decide_navigation(decision, type); });
  // The page's process died (killed, out of memory, a full disk at start-up):
  // logged, and the page loaded again as a browser does for a crashed tab,
  // a few times in a row at most, unless the shell is quitting. The shell's
  // own state is not touched.
  signals.connect(view, "web-process-terminated",
                  [host](WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
                    guard_callback([&] {
                      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                      auto* impl = GtkWindowImpl::of(top);
                      // Ignores a view that is no longer this window's, such as one
                      // show_page_failure() kept after swapping it out.
                      if (impl == nullptr || !impl->alive() || impl->view() != view) return;
                      const bool ending = host->pages_ending();
                      // The budget is consulted only when not quitting, so a death during quit
                      // spends no reload.
                      const bool reload =
                          !ending && impl->reloads.allow(ReloadBudget::Clock::now());
                      host->deliver_window_event(
                          *impl, WindowEvent{WindowEventKind::PageGone,
                                             {},
                                             PageGone{termination_reason(reason), reload}});
                      // After three reloads within 60 seconds, a fourth death shows the failure
                      // notice instead. While quitting, neither a reload nor the notice happens.
                      if (reload) {
                        webkit_web_view_load_uri(view, impl->start_url.c_str());
                      } else if (!ending) {
                        impl->show_page_failure();
                      }
                    });
                  });
  // A driver ending its session closes the view; the window goes with it.
  // A page the shell asked to end keeps its window for what follows.
  signals.connect(view, "close", [host](WebKitWebView* view) {
    // Unless the host agrees, closing the view leaves its window standing.
    if (!host->view_close_ends_window()) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // Destroying the top-level sets off the "destroy" handler below, which tells the host.
    if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  });

  GtkWidget* widget = window.widget();
  signals.connect(widget, "delete-event", [self, host](GtkWidget*, GdkEvent*) -> gboolean {
    bool prevented = false;
    guard_callback([&] {
      host->deliver_window_event(
          *self, WindowEvent{WindowEventKind::CloseRequested, [&prevented] { prevented = true; }});
    });
    // TRUE stops GTK's default handling, which would otherwise destroy the window.
    return prevented ? TRUE : FALSE;
  });
  signals.connect(widget, "destroy", [self, host](GtkWidget*) {
    guard_callback([&] {
      host->deliver_window_event(*self, WindowEvent{WindowEventKind::Destroyed, {}});
      // The pointers are cleared after listeners hear Destroyed and before the host drops the
      // label.
      self->mark_destroyed();
      host->window_destroyed(self->label());
    });
  });
  for (const auto& [signal, kind] : {std::pair{"focus-in-event", WindowEventKind::Focused},
                                     std::pair{"focus-out-event", WindowEventKind::Unfocused}}) {
    signals.connect(widget, signal, [self, host, kind](GtkWidget*, GdkEvent*) -> gboolean {
      guard_callback([&] { host->deliver_window_event(*self, WindowEvent{kind, {}}); });
      // FALSE lets GTK's own focus handling run.
      return FALSE;
    });
  }
}

}  // namespace velmar::platform::webkitgtk
