// One window: the GTK top-level and the web view in it, built from the
// window's settings (web settings, the page's user scripts, the bridge's
// message handler, geometry, icon). GTK owns the top-level (its list of
// windows) and the top-level its view; the window object only points at them
// until GTK destroys them, or release() does at exit. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app_config/config.h"
#include "platform/app.h"
#include "platform/glib/holders.h"
#include "platform/glib/signals.h"
#include "platform/webkitgtk/reload_budget.h"

namespace velmar::platform::webkitgtk {

// The name of the page's message handler: window.webkit.messageHandlers.velmar.
inline constexpr const char* kBridgeHandlerName = "velmar";

// What every window's view is made with.
struct ViewParts {
  WebKitWebContext* web_context = nullptr;
  std::vector<std::string> page_scripts;  // after the bridge, in order
  bool automation = false;                // the view may be driven by WebDriver
  app_config::Image icon;
};

class GtkWindowImpl final : public Window {
 public:
  // Builds the window hidden, its page not yet loaded.
  GtkWindowImpl(const app_config::WindowSettings& settings, const ViewParts& parts);
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void unminimize() override;
  bool is_visible() const override;

  bool alive() const { return window_ != nullptr; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  // The window behind a top-level widget, if it is one of ours.
  static GtkWindowImpl* of(GtkWidget* widget);

  // Loads the start page and shows the window as its settings ask.
  void open(const app_config::WindowSettings& settings);
  // GTK destroyed the top-level (and the view with it).
  void mark_destroyed();

  // The page's process keeps dying: the window says so instead of showing a
  // stale or blank page. The view is kept (unused) so that nothing holding it dangles.
  void show_page_failure();

  // The handlers connected to the window, its view and their content manager.
  glib::Connections& signals() { return signals_; }
  // At exit: the handlers first (nothing reaches the app after), then the
  // page's process, then the top-level with its view, then a view the page
  // failure kept.
  void release();

  ReloadBudget reloads;
  std::string start_url;

 private:
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  glib::GObjectPtr<WebKitWebView> failed_view_;
  glib::Connections signals_;
  bool page_failed_ = false;
};

}  // namespace velmar::platform::webkitgtk
