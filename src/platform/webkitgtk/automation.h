// WebDriver automation, allowed when the shell runs with --automation: a
// driver's session gets the product's name and drives the main window's
// view (made when there is none). Main thread (the web context's signals).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "platform/glib/signals.h"

namespace velmar::platform::webkitgtk {

// The shell was started to be driven (--automation).
bool automation_requested();

class Automation {
 public:
  // `main_view` gives the view a session drives, or nothing.
  Automation(WebKitWebContext* web_context, std::function<WebKitWebView*()> main_view);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // No session starts and no view is asked for after this.
  void release() { signals_.disconnect_all(); }

 private:
  std::function<WebKitWebView*()> main_view_;
  glib::Connections signals_;
};

}  // namespace velmar::platform::webkitgtk
