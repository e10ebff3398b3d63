/*
 * Builds one window's top-level and web view and drives them through their life. The constructor
 * assembles web settings and a content manager holding the bridge and plugin scripts, then creates
 * the view and the top-level. It tags the top-level with the object so of() can find it and works
 * out start_url; open() then loads that URL and shows the window. The raw window_, view_ and
 * content_ pointers are cleared by mark_destroyed() once GTK destroys the top-level, and show(),
 * hide(), set_focus(), unminimize() and is_visible() first check alive(). show_page_failure()
 * swaps the view for a notice, and release() ends the page's process and destroys the top-level.
 */
#include "platform/webkitgtk/window.h"

#include <fmt/format.h>

#include "platform/glib/icon_pixbuf.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/bridge_script.h"

namespace velmar::platform::webkitgtk {
namespace {

// The key under which the top-level carries a pointer to its GtkWindowImpl; the constructor sets
// it and of() reads it back.
constexpr const char* kWindowKey = "velmar-window";

using UserScriptPtr = glib::GlibPtr<WebKitUserScript, webkit_user_script_unref>;

glib::GObjectPtr<WebKitSettings> web_settings(const app_config::WindowSettings& s) {
  auto settings = glib::GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), !s.javascript_disabled);
  // Developer tools stay off unless the settings turn them on.
  webkit_settings_set_enable_developer_extras(settings.get(), s.devtools.value_or(false));
  // The page is flat and small; composited, every frame of an animation
  // (the recording dots) redraws the whole window through GL, which costs a
  // core where GL is software. Painted, a frame redraws only the dot.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Nothing the page draws needs WebGL.
  webkit_settings_set_enable_webgl(settings.get(), FALSE);
  return settings;
}

// Each script goes into the top frame only, at document start, so it runs before the page's own
// scripts. The holder drops this function's reference when it returns.
void add_page_script(WebKitUserContentManager* content, const std::string& source) {
  const UserScriptPtr script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// The bridge first, then each plugin's script; the bridge's message handler answers.
glib::GObjectPtr<WebKitUserContentManager> user_content(const ViewParts& parts) {
  auto content =
      glib::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_page_script(content.get(), std::string(page_bridge_script()));
  for (const auto& source : parts.page_scripts) add_page_script(content.get(), source);
  // The handler is registered with replies, so a message posted to it arrives as the
  // script-message-with-reply-received::velmar signal that Windows::connect handles.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), kBridgeHandlerName, nullptr);
  return content;
}

void set_geometry(GtkWindow* window, const app_config::WindowSettings& s) {
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(s.width), static_cast<int>(s.height));
  GdkGeometry hints{};
  int mask = 0;
  // A limit is set only when both its width and height are given; a lone min_width, for example,
  // is ignored.
  if (s.min_width && s.min_height) {
    hints.min_width = static_cast<int>(*s.min_width);
    hints.min_height = static_cast<int>(*s.min_height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width && s.max_height) {
    hints.max_width = static_cast<int>(*s.max_width);
    hints.max_height = static_cast<int>(*s.max_height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // With no limits, no geometry hints are set at all.
  if (mask != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_position(window, s.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window, s.resizable);
  gtk_window_set_decorated(window, s.decorations);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_keep_below(window, s.always_on_bottom);
  gtk_window_set_focus_on_map(window, s.focus);
  gtk_window_set_accept_focus(window, s.focusable);
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(const app_config::WindowSettings& s, const ViewParts& parts)
    : label_(s.label) {
  const auto settings = web_settings(s);
  const auto content = user_content(parts);
  // The view comes floating; the top-level takes it below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.web_context,
                                       "settings", settings.get(), "user-content-manager",
                                       content.get(), "is-controlled-by-automation",
                                       parts.automation ? TRUE : FALSE, nullptr));
  content_ = content.get();  // the view keeps it

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  set_geometry(GTK_WINDOW(window_), s);
  if (const auto pixbuf = glib::pixbuf_over(parts.icon))
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // From here on, of() returns this object for this top-level widget.
  g_object_set_data(G_OBJECT(window_), kWindowKey, this);
  // A URL that is already an app URI is kept. Anything else is treated as a path under the app
  // origin, so "index.html" becomes the origin followed by "/index.html".
  start_url = is_app_uri(s.url) ? s.url : fmt::format("{}/{}", app_origin(), s.url);
}

// Returns null for a widget that carries no such pointer.
GtkWindowImpl* GtkWindowImpl::of(GtkWidget* widget) {
  return static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(widget), kWindowKey));
}

void GtkWindowImpl::show() {
  // After mark_destroyed() this and the next calls do nothing.
  if (alive()) gtk_widget_show(window_);
}
void GtkWindowImpl::hide() {
  if (alive()) gtk_widget_hide(window_);
}
void GtkWindowImpl::set_focus() {
  if (alive()) gtk_window_present(GTK_WINDOW(window_));
}
void GtkWindowImpl::unminimize() {
  if (alive()) gtk_window_deiconify(GTK_WINDOW(window_));
}
bool GtkWindowImpl::is_visible() const {
  return alive() && gtk_widget_get_visible(window_);
}

void GtkWindowImpl::open(const app_config::WindowSettings& s) {
  // The page starts loading and maximize or fullscreen are requested before the window is first
  // shown.
  webkit_web_view_load_uri(view_, start_url.c_str());
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  if (s.visible) {
    gtk_widget_show_all(window_);
    if (s.focus) gtk_window_present(GTK_WINDOW(window_));
  } else {
    // gtk_widget_show does not show children, so the view is shown here; a later show() of the
    // top-level then displays the page too.
    gtk_widget_show(GTK_WIDGET(view_));
  }
}

// Only forgets the pointers: GTK has already freed the widgets, and nothing here unrefs them.
void GtkWindowImpl::mark_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

void GtkWindowImpl::show_page_failure() {
  // Runs once per window; later deaths leave the notice as it is.
  if (!alive() || page_failed_) return;
  page_failed_ = true;
  // The reference is taken first because removal from the container would otherwise drop the
  // view's last reference and free it.
  failed_view_ = glib::GObjectPtr<WebKitWebView>::ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkWidget* text = gtk_label_new(
      "Velmar's page could not be shown. Quit Velmar from its menu-bar menu and open it again.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), text);
  gtk_widget_show(text);
}

void GtkWindowImpl::release() {
  signals_.disconnect_all();
  if (alive()) {
    // A page busy in a script would not notice its view going and would
    // outlive the shell; its process ends here (nothing is told of it now).
    webkit_web_view_terminate_web_process(view_);
    // The pointers are cleared before the destruction, so alive() already reports the window gone
    // while it is destroyed.
    GtkWidget* window = window_;
    mark_destroyed();
    gtk_widget_destroy(window);
  }
  // A view kept by show_page_failure() is dropped last, after its top-level.
  failed_view_.reset();
}

}  // namespace velmar::platform::webkitgtk
