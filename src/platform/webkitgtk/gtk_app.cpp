#include "platform/webkitgtk/gtk_app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "app_config/identity.h"
#include "platform/asset_protocol.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/termination.h"
#include "platform/plugins/acl.h"
#include "platform/webkitgtk/invoke_message.h"
#include "platform/webkitgtk/reload_budget.h"

namespace velmar::platform::webkitgtk {
namespace {

constexpr const char* kBridgeHandlerName = "velmar";

std::string app_origin() {
  return fmt::format("{}://localhost", app_config::kAppScheme);
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = fmt::format("{}://", app_config::kAppScheme);
  return uri.substr(0, prefix.size()) == prefix;
}

// A function handed to GLib once: run by the source, freed with it.
gboolean run_boxed_once(gpointer data) {
  guard_callback(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}
void free_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Runs `fn` on the main loop's thread (at once when already there).
void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_boxed_once,
                             new std::function<void()>(std::move(fn)), &free_boxed);
}

// The pixels live in the executable; the pixbuf only points at them.
GdkPixbuf* pixbuf_over(const app_config::Image& image) {
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(image.width), static_cast<int>(image.height),
                                  static_cast<int>(image.width * 4), nullptr, nullptr);
}

bool gtk_ready() {
  static const bool ok = [] {
    g_set_prgname(std::string(app_config::kApplicationIdentifier).c_str());
    g_set_application_name(std::string(app_config::kProductName).c_str());
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  std::string label() const override { return label_; }
  void show() override {
    if (alive()) gtk_widget_show(window_);
  }
  void hide() override {
    if (alive()) gtk_widget_hide(window_);
  }
  void set_focus() override {
    if (alive()) gtk_window_present(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (alive()) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  bool is_visible() const override { return alive() && gtk_widget_get_visible(window_); }

  bool alive() const { return window_ != nullptr; }
  void mark_destroyed() {
    window_ = nullptr;
    view_ = nullptr;
  }
  WebKitWebView* view() const { return view_; }

  // The page's process keeps dying: the window says so instead of showing a
  // stale or blank page. The view is kept (unused) so that nothing holding it dangles.
  void show_page_failure() {
    if (!alive() || page_failed_) return;
    page_failed_ = true;
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    GtkWidget* text = gtk_label_new(
        "Velmar's page could not be shown. Quit Velmar from its menu-bar menu and open it again.");
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), text);
    gtk_widget_show(text);
  }

  ReloadBudget reloads;
  std::string start_url;

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool page_failed_ = false;
};

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(AppParts parts, app_config::AppContext context)
      : parts_(std::move(parts)), context_(std::move(context)) {
    const auto& args = process_arguments();
    automation_ = std::find(args.begin(), args.end(), "--automation") != args.end();
  }

  ~GtkApp() override = default;

  std::expected<void, std::string> init() {
    if (!gtk_ready()) return std::unexpected("cannot open the display (GTK could not start)");

    const auto own_data_dir = app_data_dir();
    const auto data_dir = own_data_dir.value_or(os::temp_dir());
    const auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) /
                           std::string(app_config::kApplicationIdentifier);
    // WebKit makes the folders it is given, and their parents, as the umask
    // allows: the shell's own are private before it can. (The temporary
    // folder that stands in for an unknown data folder is not the shell's.)
    if (own_data_dir) (void)os::make_private_directory(*own_data_dir);
    (void)os::make_private_directory(cache_dir);
    (void)os::make_private_directory(data_dir / "webview");
    (void)os::make_private_directory(cache_dir / "webview");
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory",
        (cache_dir / "webview").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    const std::string scheme(app_config::kAppScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkApp::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    setup_plugins();

    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started",
                       G_CALLBACK(&GtkApp::on_automation_started), this);
    }
    return {};
  }

  // ---- App
  AppHandle& handle() override { return *this; }

  [[noreturn]] void run(RunEventCallback on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    g_idle_add(
        [](gpointer self) -> gboolean {
          guard_callback([&] { static_cast<GtkApp*>(self)->on_ready(); });
          return G_SOURCE_REMOVE;
        },
        this);
    // The desktop session asks a program to quit with SIGTERM, a terminal with
    // SIGINT, a closed terminal or ended session with SIGHUP: each ends the
    // event loop normally, so the children are stopped and the exit event runs.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          signal,
          [](gpointer self) -> gboolean {
            auto* app = static_cast<GtkApp*>(self);
            guard_callback([&] {
              if (app->parts_.termination_handler) {
                app->parts_.termination_handler(*app);
              } else {
                app->exit(0);
              }
            });
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    // A quit asked during start-up was only noted; it is handled now.
    os::replay_deferred_termination();
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    const int code = exit_code_.load();
    guard_callback([&] { deliver_run_event(RunEvent{RunEventKind::Exit, code, {}}); });
    guard_callback([&] {
      for (const auto& plugin : parts_.plugins) plugin->on_exit(code);
    });
    exit_process(code);
  }

  // ---- AppHandle
  void emit(std::string_view event, const nlohmann::json& payload) override {
    const std::string script =
        fmt::format("window.__VELMAR__ && window.__VELMAR__.__dispatch({}, {});",
                    nlohmann::json(std::string(event)).dump(),
                    payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    run_on_main([this, script] {
      for (auto& [label, window] : windows_) {
        if (window->alive()) {
          webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      }
    });
  }

  void exit(int code) override {
    exit_code_ = code;
    run_on_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    const auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second->alive()) return nullptr;
    return it->second;
  }

  std::optional<std::filesystem::path> app_data_dir() override {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return std::nullopt;
    return std::filesystem::path(base) / std::string(app_config::kApplicationIdentifier);
  }

  std::optional<std::filesystem::path> resource_dir() override {
    const auto exe = os::executable_path();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
  }

  app_config::Image default_window_icon() override { return context_.default_window_icon; }

  std::expected<void, std::string> build_tray_icon(TrayIconSettings settings) override {
    tray_ = std::make_unique<TrayIconSettings>(std::move(settings));
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray_->menu) {
      GtkWidget* widget = item.is_separator() ? gtk_separator_menu_item_new()
                                              : gtk_menu_item_new_with_label(item.text.c_str());
      if (widget == nullptr) return std::unexpected("cannot create a tray menu item");
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.is_separator()) {
        g_object_set_data_full(G_OBJECT(widget), "velmar-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkApp::on_tray_menu_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (icon == nullptr) return std::unexpected("cannot create the tray icon");
    if (tray_->icon && !tray_->icon->rgba.empty()) {
      GdkPixbuf* pixbuf = pixbuf_over(*tray_->icon);
      gtk_status_icon_set_from_pixbuf(icon, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "button-press-event", G_CALLBACK(&GtkApp::on_tray_button), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(&GtkApp::on_tray_button), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&GtkApp::on_tray_popup), this);
    status_icon_ = icon;
    return {};
  }

  void end_pages(std::function<void()> then) override {
    if (ending_) {
      ending_->then.push_back(std::move(then));
      return;
    }
    pages_asked_to_end_ = true;
    ending_ = std::make_unique<PageEnding>();
    ending_->then.push_back(std::move(then));
    std::vector<WebKitWebView*> views;
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) {
      if (window->alive()) {
        ending_->pending.insert(label);
        views.push_back(window->view());
        labels.push_back(label);
      }
    }
    for (std::size_t i = 0; i < views.size(); ++i) {
      // Runs the page's beforeunload. WebKit's "close" may come before the
      // handler has run (it waits only briefly), so the end is taken from a
      // script evaluated after it: the page handles both in order, and the
      // requests its handler sent arrive before that answer.
      webkit_web_view_try_close(views[i]);
      webkit_web_view_evaluate_javascript(views[i], "0", -1, nullptr, nullptr, nullptr,
                                          &GtkApp::on_page_end_answer,
                                          new std::pair<GtkApp*, std::string>(this, labels[i]));
    }
    if (ending_ && ending_->pending.empty()) pages_ended();
  }

  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &run_boxed_once,
                       new std::function<void()>(std::move(fn)), &free_boxed);
  }

  const StateRegistry& states() const override { return *parts_.states; }

 private:
  // Pages asked to end and not yet ended (by window label), and who waits.
  struct PageEnding {
    std::set<std::string> pending;
    std::vector<std::function<void()>> then;
  };

  void page_ended(const std::string& label) {
    if (!ending_) return;
    ending_->pending.erase(label);
    if (ending_->pending.empty()) pages_ended();
  }

  void pages_ended() {
    if (!ending_) return;
    const auto done = std::move(ending_);
    for (auto& then : done->then) {
      guard_callback([&] { then(); });
    }
  }

  // Each plugin registers its operations; the framework's own version query
  // stands beside them.
  void setup_plugins() {
    PluginSetup setup(*this, context_, [this] {
      if (parts_.termination_handler) {
        parts_.termination_handler(*this);
      } else {
        exit(0);
      }
    });
    setup.operation(
        "app", "version", [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
          responder.resolve(nlohmann::json(context_.package.version.to_string()).dump());
        });
    for (const auto& plugin : parts_.plugins) {
      plugin->setup(setup);
      if (auto script = plugin->page_script(); !script.empty()) {
        page_scripts_.push_back(std::move(script));
      }
    }
    operations_ = setup.take_operations();
  }

  void deliver_run_event(const RunEvent& event) {
    if (on_run_event_) on_run_event_(*this, event);
  }

  void on_ready() {
    for (const auto& settings : context_.config.windows) {
      // A WebDriver session may have asked for the window before the loop was
      // ready; a second one would take the label while the driver keeps the first.
      if (settings.create && !get_window(settings.label)) create_window(settings);
    }
    deliver_run_event(RunEvent{RunEventKind::Ready, std::nullopt, {}});
    if (parts_.setup) {
      if (auto result = parts_.setup(*this); !result) {
        panic(fmt::format("Failed to setup app: {}", result.error()));
      }
    }
  }

  std::shared_ptr<GtkWindowImpl> create_window(const app_config::WindowSettings& s) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(false));
    // The page is flat and small; composited, every frame of an animation
    // (the recording dots) redraws the whole window through GL, which costs a
    // core where GL is software. Painted, a frame redraws only the dot.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nothing the page draws needs WebGL.
    webkit_settings_set_enable_webgl(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge(page_bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const auto& source : page_scripts_) {
      WebKitUserScript* extra =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, extra);
      webkit_user_script_unref(extra);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kBridgeHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velmar",
                     G_CALLBACK(&GtkApp::on_invoke_message), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "settings", settings, "user-content-manager", content,
                                              "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkApp::on_page_gone), this);
    g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(s.width),
                                static_cast<int>(s.height));
    GdkGeometry hints{};
    int mask = 0;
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
    if (mask != 0) {
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                    static_cast<GdkWindowHints>(mask));
    }
    gtk_window_set_position(GTK_WINDOW(window), s.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), s.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), s.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(window), s.always_on_bottom);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), s.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(window), s.focusable);
    const auto icon = context_.default_window_icon;
    if (!icon.rgba.empty()) {
      GdkPixbuf* pixbuf = pixbuf_over(icon);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto impl = std::make_shared<GtkWindowImpl>(s.label, window, view);
    windows_[s.label] = impl;
    g_object_set_data(G_OBJECT(window), "velmar-window", impl.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), this);

    impl->start_url = is_app_uri(s.url) ? s.url : fmt::format("{}/{}", app_origin(), s.url);
    webkit_web_view_load_uri(view, impl->start_url.c_str());

    if (s.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (s.visible) {
      gtk_widget_show_all(window);
      if (s.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_show(GTK_WIDGET(view));
    }
    return impl;
  }

  static void on_tray_menu_activate(GtkMenuItem* item, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmar-id"));
    guard_callback([&] {
      if (app->tray_ && app->tray_->on_menu_event && id) app->tray_->on_menu_event(*app, id);
    });
  }

  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    TrayIconEvent ev{TrayIconEventKind::Click};
    ev.button = event->button == 1   ? MouseButton::Left
                : event->button == 3 ? MouseButton::Right
                                     : MouseButton::Middle;
    if (event->type == GDK_2BUTTON_PRESS) {
      ev.kind = TrayIconEventKind::DoubleClick;
    } else if (event->type == GDK_3BUTTON_PRESS) {
      return FALSE;
    }
    ev.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    guard_callback([&] {
      if (app->tray_ && app->tray_->on_icon_event) app->tray_->on_icon_event(*app, ev);
    });
    // A left click opens the menu only when asked to.
    if (ev.button == MouseButton::Left && ev.kind == TrayIconEventKind::Click &&
        ev.state == ButtonState::Up && app->tray_ && app->tray_->menu_on_left_click) {
      gtk_menu_popup_at_pointer(GTK_MENU(app->tray_menu_), nullptr);
    }
    return FALSE;
  }

  static void on_tray_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (app->tray_menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(app->tray_menu_), nullptr);
  }

  void deliver_window_event(GtkWidget* widget, WindowEvent event) {
    auto* impl = static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(widget), "velmar-window"));
    if (impl == nullptr || !parts_.window_event_handler) return;
    parts_.window_event_handler(*this, *impl, event);
  }

  // ---- signal handlers (C callbacks: failures end here)

  static gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer self) {
    bool prevented = false;
    guard_callback([&] {
      static_cast<GtkApp*>(self)->deliver_window_event(
          widget, WindowEvent{WindowEventKind::CloseRequested, [&prevented] { prevented = true; }});
    });
    return prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    guard_callback([&] {
      app->deliver_window_event(widget, WindowEvent{WindowEventKind::Destroyed, {}});
      auto* impl =
          static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(widget), "velmar-window"));
      if (impl != nullptr) {
        impl->mark_destroyed();
        app->page_ended(impl->label());
      }
      const bool any_left = std::any_of(app->windows_.begin(), app->windows_.end(),
                                        [](const auto& w) { return w.second->alive(); });
      if (!any_left && app->loop_running_) {
        bool prevented = false;
        app->deliver_run_event(RunEvent{RunEventKind::ExitRequested, std::nullopt,
                                        [&prevented] { prevented = true; }});
        if (!prevented) app->exit(0);
      }
    });
  }

  // A driver ending its session closes the view; the window goes with it.
  // A page the shell asked to end keeps its window for what follows.
  static void on_view_close(WebKitWebView* view, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (app->pages_asked_to_end_ || !app->automation_) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  }

  static void on_page_end_answer(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::pair<GtkApp*, std::string>> target(
        static_cast<std::pair<GtkApp*, std::string>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);  // a page already gone has ended too
    guard_callback([&] { target->first->page_ended(target->second); });
  }

  // The page's process died (killed, out of memory, a full disk at start-up):
  // logged, and the page loaded again as a browser does for a crashed tab,
  // a few times in a row at most. The shell's own state is not touched.
  static void on_page_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                           gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    guard_callback([&] {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      auto* impl = static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(top), "velmar-window"));
      if (impl == nullptr || !impl->alive() || impl->view() != view) return;
      const bool reload = impl->reloads.allow(ReloadBudget::Clock::now());
      const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                            ? "exceeded-memory-limit"
                            : "terminated-by-api";
      app->deliver_window_event(top,
                                WindowEvent{WindowEventKind::PageGone, {}, PageGone{why, reload}});
      if (reload) {
        webkit_web_view_load_uri(view, impl->start_url.c_str());
      } else {
        impl->show_page_failure();
      }
    });
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    guard_callback([&] {
      static_cast<GtkApp*>(self)->deliver_window_event(widget,
                                                       WindowEvent{WindowEventKind::Focused, {}});
    });
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
    guard_callback([&] {
      static_cast<GtkApp*>(self)->deliver_window_event(widget,
                                                       WindowEvent{WindowEventKind::Unfocused, {}});
    });
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    guard_callback([&] {
      const char* path = webkit_uri_scheme_request_get_path(request);
      const auto& csp = app->context_.config.security_policy;
      AssetResponse answer = answer_asset_request(
          *app->context_.assets, csp ? std::optional<std::string_view>(*csp) : std::nullopt,
          path ? path : "/");

      // The stream reads the decoded body itself; it is not copied again.
      auto* body = new std::string(std::move(answer.body));
      const gsize size = body->size();
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); },
          body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      g_object_unref(stream);
      webkit_uri_scheme_response_set_status(response, answer.status,
                                            answer.status == 200 ? "OK" : "Internal Server Error");
      webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
    });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window only ever shows the app's own pages; a new window is never opened.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    guard_callback([&] { app->handle_invoke(value, reply); });
    return TRUE;
  }

  void handle_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    InvokeResponder responder([reply, js](bool ok, std::string text) {
      run_on_main([reply, js, ok, text = std::move(text)]() mutable {
        if (ok) {
          // The text goes to WebKit as it is, length given (no scan for its end),
          // and is freed before WebKit makes its own copies for the page. The
          // reply carries strings and JSON-like values only; the page parses the
          // text itself, so records keep their field order.
          GBytes* bytes = g_bytes_new_static(text.data(), text.size());
          JSCValue* result = jsc_value_new_string_from_bytes(js, bytes);
          g_bytes_unref(bytes);
          std::string().swap(text);
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });

    if (!jsc_value_is_string(value)) {
      responder.reject("invalid invoke message");
      return;
    }
    // Parsed in place: a request body can be tens of megabytes.
    char* raw = jsc_value_to_string(value);
    auto message = parse_invoke_message(raw ? std::string_view(raw) : std::string_view());
    g_free(raw);
    if (!message) {
      responder.reject(message.error());
      return;
    }

    InvokeRequest request;
    request.command = std::move(message->command);
    request.args = std::move(message->args);
    request.window_label = "main";
    const auto main = windows_.find("main");
    if (main != windows_.end() && main->second->alive()) {
      const char* uri = webkit_web_view_get_uri(main->second->view());
      request.from_app_origin = uri != nullptr && is_app_uri(uri);
    }

    const auto decision = check_invoke(context_.permissions, request.window_label,
                                       request.from_app_origin, request.command, request.args);
    if (!decision.allowed()) {
      responder.reject(decision.text);
      return;
    }
    bool handled = false;
    if (request.command.rfind("plugin:", 0) == 0) {
      if (const auto op = operations_.find(request.command); op != operations_.end()) {
        op->second(*this, request.args, responder);
        handled = true;
      }
    } else if (parts_.command_handler) {
      handled = parts_.command_handler(*this, request, responder);
    }
    if (!handled) responder.reject(fmt::format("Command {} not found", request.command));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app_config::kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view),
                     self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    auto main = app->windows_.find("main");
    if (main == app->windows_.end() || !main->second->alive()) {
      for (const auto& s : app->context_.config.windows) {
        if (s.label == "main") app->create_window(s);
      }
      main = app->windows_.find("main");
    }
    if (main == app->windows_.end() || !main->second->alive()) return nullptr;
    return main->second->view();
  }

  AppParts parts_;
  app_config::AppContext context_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::map<std::string, PluginOperation, std::less<>> operations_;
  std::vector<std::string> page_scripts_;
  RunEventCallback on_run_event_;
  std::unique_ptr<PageEnding> ending_;
  bool pages_asked_to_end_ = false;  // a late "close" then never takes the window away
  std::unique_ptr<TrayIconSettings> tray_;
  GtkWidget* tray_menu_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  std::atomic<int> exit_code_{0};
  bool automation_ = false;
  bool loop_running_ = false;
};

}  // namespace

std::expected<std::unique_ptr<App>, std::string> create_app(AppParts parts,
                                                            app_config::AppContext context) {
  auto app = std::make_unique<GtkApp>(std::move(parts), std::move(context));
  if (auto ok = app->init(); !ok) return std::unexpected(ok.error());
  return app;
}

void show_message_box(std::string_view title, std::string_view text, MessageLevel level) {
  if (!gtk_ready()) {
    // No display: the text must still reach the person who started us.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    return;
  }
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, level == MessageLevel::Info ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
      GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // A quit asked while the box is up, or noted before it during start-up,
  // dismisses it: the caller then ends the process as after OK.
  guint quit_sources[3] = {};
  int next = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    quit_sources[next++] = g_unix_signal_add(
        signal,
        [](gpointer box) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
          return G_SOURCE_CONTINUE;
        },
        dialog);
  }
  os::replay_deferred_termination();
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint source : quit_sources) g_source_remove(source);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace velmar::platform::webkitgtk
