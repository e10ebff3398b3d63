/*
 * Builds and tears down the tray's status icon and its menu. build() keeps the settings on the
 * heap and makes one menu item per entry, wiring each non-separator's activation to on_menu_event
 * with its id. It then creates the icon and routes its button and popup-menu signals to on_button
 * and pop_up_menu. All these handlers go through signals_ and reach settings_, menu_ or app_, so
 * release() disconnects them before dropping the icon, menu and settings.
 */
#include "platform/webkitgtk/tray.h"

#include "platform/glib/icon_pixbuf.h"

namespace velmar::platform::webkitgtk {

std::expected<void, std::string> Tray::build(TrayIconSettings settings) {
  // The handlers read the settings through settings_. release() resets it, and the menu and icon
  // handlers check it before calling out.
  settings_ = std::make_unique<TrayIconSettings>(std::move(settings));
  // The menu comes floating: the tray owns it, its items belong to it.
  auto menu = glib::GObjectPtr<GtkWidget>::ref_sink(gtk_menu_new());
  for (const auto& item : settings_->menu) {
    GtkWidget* widget = item.is_separator() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return std::unexpected("cannot create a tray menu item");
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.is_separator()) {
      // The item's id is copied into the lambda. `this` is captured bare, so the connection must
      // end, as release() ends it, before the tray goes.
      signals_.connect(widget, "activate", [this, id = item.id](GtkMenuItem*) {
        guard_callback([&] {
          if (settings_ && settings_->on_menu_event) settings_->on_menu_event(app_, id);
        });
      });
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
  }
  gtk_widget_show_all(menu.get());
  menu_ = std::move(menu);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto icon = glib::GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new());
  if (!icon) return std::unexpected("cannot create the tray icon");
  if (settings_->icon) {
    if (const auto pixbuf = glib::pixbuf_over(*settings_->icon)) {
      gtk_status_icon_set_from_pixbuf(icon.get(), pixbuf.get());
    }
  }
  gtk_status_icon_set_visible(icon.get(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (const char* signal : {"button-press-event", "button-release-event"}) {
    signals_.connect(icon.get(), signal, [this](GtkStatusIcon*, GdkEventButton* event) -> gboolean {
      on_button(event);
      // Returning FALSE lets any other handler of the button event run.
      return FALSE;
    });
  }
  signals_.connect(icon.get(), "popup-menu",
                   [this](GtkStatusIcon*, guint, guint) { pop_up_menu(); });
  icon_ = std::move(icon);
  return {};
}

void Tray::on_button(GdkEventButton* event) {
  TrayIconEvent ev{TrayIconEventKind::Click};
  // Button 1 becomes Left and 3 becomes Right; 2 and every other number become Middle.
  ev.button = event->button == 1   ? MouseButton::Left
              : event->button == 3 ? MouseButton::Right
                                   : MouseButton::Middle;
  // GDK delivers a double click's two plain presses before its double-press event, so listeners
  // see all three. A triple click's extra event is dropped.
  if (event->type == GDK_2BUTTON_PRESS) {
    ev.kind = TrayIconEventKind::DoubleClick;
  } else if (event->type == GDK_3BUTTON_PRESS) {
    return;
  }
  // Only releases are Up, so a double click is always reported as Down.
  ev.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
  guard_callback([&] {
    if (settings_ && settings_->on_icon_event) settings_->on_icon_event(app_, ev);
  });
  // A left click opens the menu only when asked to.
  if (ev.button == MouseButton::Left && ev.kind == TrayIconEventKind::Click &&
      ev.state == ButtonState::Up && settings_ && settings_->menu_on_left_click) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
  }
}

void Tray::pop_up_menu() {
  if (menu_) gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
}

void Tray::release() {
  signals_.disconnect_all();
  if (icon_) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    icon_.reset();
  }
  if (menu_) {
    // Destroying the menu takes its items with it; the last reference is the tray's.
    gtk_widget_destroy(menu_.get());
    menu_.reset();
  }
  settings_.reset();
}

}  // namespace velmar::platform::webkitgtk
