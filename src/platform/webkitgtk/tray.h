// The tray: the status icon, its menu and the settings whose callbacks the
// icon's and menu's events reach. Built once, kept for the life of the
// application, released at exit. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/glib/holders.h"
#include "platform/glib/signals.h"

namespace velmar::platform::webkitgtk {

class Tray {
 public:
  explicit Tray(AppHandle& app) : app_(app) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() { release(); }

  std::expected<void, std::string> build(TrayIconSettings settings);

  // The icon's and menu's handlers first (no event after this), then the
  // icon (it leaves the tray), then the menu, then the settings.
  void release();

 private:
  void on_button(GdkEventButton* event);
  void pop_up_menu();

  AppHandle& app_;
  std::unique_ptr<TrayIconSettings> settings_;
  glib::Connections signals_;
  glib::GObjectPtr<GtkWidget> menu_;
  glib::GObjectPtr<GtkStatusIcon> icon_;
};

}  // namespace velmar::platform::webkitgtk
