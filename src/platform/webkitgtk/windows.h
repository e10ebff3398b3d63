// The app's windows by label, and the glue between their GTK/WebKit signals
// and the application: close requests, destruction, focus, a dying page
// process, a driver closing the view, the navigation policy and the bridge's
// messages. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/webkitgtk/window.h"

namespace velmar::platform::webkitgtk {

// What the windows tell the application they belong to. Main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void deliver_window_event(Window& window, const WindowEvent& event) = 0;
  // GTK destroyed the window (already marked so).
  virtual void window_destroyed(const std::string& label) = 0;
  // A driver ending its session closed the view: true when the window goes too.
  virtual bool view_close_ends_window() const = 0;
  // The pages were asked to end (the shell is quitting) or the loop is over:
  // a page whose process goes is not brought back.
  virtual bool pages_ending() const = 0;
  // The page's bridge sent a message.
  virtual void invoke_message(WebKitWebView* view, JSCValue* value,
                              WebKitScriptMessageReply* reply) = 0;
};

class Windows {
 public:
  explicit Windows(WindowHost& host) : host_(host) {}
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // What the views are made with; set once at start-up.
  void set_view_parts(ViewParts parts) { parts_ = std::move(parts); }

  // Makes the window, connects it, loads its page and shows it as asked. A
  // window of the same label before it is forgotten.
  std::shared_ptr<GtkWindowImpl> create(const app_config::WindowSettings& settings);
  // The live window with this label, if any.
  std::shared_ptr<GtkWindowImpl> find(std::string_view label) const;
  std::vector<std::shared_ptr<GtkWindowImpl>> alive() const;
  bool any_alive() const { return !alive().empty(); }

  // At exit: each window's handlers, then its top-level and view.
  void release();

 private:
  void connect(GtkWindowImpl& window);

  WindowHost& host_;
  ViewParts parts_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
};

}  // namespace velmar::platform::webkitgtk
