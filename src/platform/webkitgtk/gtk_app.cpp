// The application: wires the run loop, the web context with the asset
// scheme, the plugins, the windows, the invoke bridge, the tray and WebDriver
// automation into the application surface, and releases what it owns at exit.
// Main thread, except where AppHandle says any thread.
#include "platform/webkitgtk/gtk_app.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/glib/holders.h"
#include "platform/os/env.h"
#include "platform/os/memory.h"
#include "platform/webkitgtk/answer_scheme.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/automation.h"
#include "platform/webkitgtk/held_answer.h"
#include "platform/webkitgtk/invoke_bridge.h"
#include "platform/webkitgtk/page_ending.h"
#include "platform/webkitgtk/plugin_registry.h"
#include "platform/webkitgtk/run_loop.h"
#include "platform/webkitgtk/tray.h"
#include "platform/webkitgtk/web_context.h"
#include "platform/webkitgtk/windows.h"

namespace velmar::platform::webkitgtk {
namespace {

class GtkApp final : public App, public AppHandle, private WindowHost {
 public:
  GtkApp(AppParts parts, app_config::AppContext context)
      : parts_(std::move(parts)),
        context_(std::move(context)),
        automation_requested_(automation_requested()),
        loop_([this] { request_quit(); }),
        windows_(*this),
        bridge_(*this, context_, parts_.command_handler, windows_),
        tray_(*this) {}

  ~GtkApp() override { release(); }

  std::expected<void, std::string> init() {
    if (!gtk_ready()) return std::unexpected("cannot open the display (GTK could not start)");
    // Answers of tens of megabytes pass through; their buffers must not pile up.
    os::map_large_blocks();
    web_context_ = make_web_context();
    register_asset_scheme(web_context_.get(), context_);
    register_answer_scheme(web_context_.get(), bridge_.answers());
    if (const auto folder = resource_dir()) {
      if (auto used = use_page_extension(web_context_.get(), *folder / kPageExtensionFolder);
          !used) {
        std::fprintf(stderr, "velmar: the page extension is not used: %s\n", used.error().c_str());
      }
    }
    auto plugins = set_up_plugins(*this, context_, parts_.plugins, [this] { request_quit(); });
    bridge_.set_operations(std::move(plugins.operations));
    windows_.set_view_parts(ViewParts{web_context_.get(), std::move(plugins.page_scripts),
                                      automation_requested_, context_.default_window_icon});
    if (automation_requested_) {
      automation_ =
          std::make_unique<Automation>(web_context_.get(), [this] { return main_view(); });
    }
    return {};
  }

  // ---- App
  AppHandle& handle() override { return *this; }

  [[noreturn]] void run(RunEventCallback on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    const int code = loop_.run([this] { on_ready(); });
    guard_callback([&] { deliver_run_event(RunEvent{RunEventKind::Exit, code, {}}); });
    guard_callback([&] {
      for (const auto& plugin : parts_.plugins) plugin->on_exit(code);
    });
    guard_callback([&] { release(); });
    exit_process(code);
  }

  // ---- AppHandle
  void emit(std::string_view event, const nlohmann::json& payload) override {
    run_on_main([this, script = page_event_script(event, payload)] {
      for (const auto& window : windows_.alive()) {
        webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  void exit(int code) override { loop_.quit(code); }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    return windows_.find(label);
  }

  std::optional<std::filesystem::path> app_data_dir() override { return os::app_data_dir(); }

  std::optional<std::filesystem::path> resource_dir() override {
    const auto exe = os::executable_path();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
  }

  app_config::Image default_window_icon() override { return context_.default_window_icon; }

  std::expected<void, std::string> build_tray_icon(TrayIconSettings settings) override {
    return tray_.build(std::move(settings));
  }

  void end_pages(std::function<void()> then) override {
    page_ending_.end(windows_.alive(), std::move(then));
  }

  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    webkitgtk::run_after(delay, std::move(fn));
  }

  const StateRegistry& states() const override { return *parts_.states; }

 private:
  // The shell's quit path (a quit signal, a plugin's clean quit).
  void request_quit() {
    if (parts_.termination_handler) {
      parts_.termination_handler(*this);
    } else {
      exit(0);
    }
  }

  void deliver_run_event(const RunEvent& event) {
    if (on_run_event_) on_run_event_(*this, event);
  }

  void on_ready() {
    for (const auto& settings : context_.config.windows) {
      // A WebDriver session may have asked for the window before the loop was
      // ready; a second one would take the label while the driver keeps the first.
      if (settings.create && !windows_.find(settings.label)) windows_.create(settings);
    }
    deliver_run_event(RunEvent{RunEventKind::Ready, std::nullopt, {}});
    if (parts_.setup) {
      if (auto result = parts_.setup(*this); !result) {
        panic(fmt::format("Failed to setup app: {}", result.error()));
      }
    }
  }

  // The view a WebDriver session drives: the main window's, made when there is none.
  WebKitWebView* main_view() {
    auto main = windows_.find("main");
    if (!main) {
      for (const auto& s : context_.config.windows) {
        if (s.label == "main") windows_.create(s);
      }
      main = windows_.find("main");
    }
    return main ? main->view() : nullptr;
  }

  // ---- WindowHost
  void deliver_window_event(Window& window, const WindowEvent& event) override {
    if (parts_.window_event_handler) parts_.window_event_handler(*this, window, event);
  }

  void window_destroyed(const std::string& label) override {
    page_ending_.ended(label);
    if (!windows_.any_alive() && loop_.running()) {
      bool prevented = false;
      deliver_run_event(
          RunEvent{RunEventKind::ExitRequested, std::nullopt, [&prevented] { prevented = true; }});
      if (!prevented) exit(0);
    }
  }

  bool view_close_ends_window() const override {
    return !page_ending_.asked() && automation_requested_;
  }

  bool pages_ending() const override { return page_ending_.asked() || !loop_.running(); }

  void invoke_message(WebKitWebView* view, JSCValue* value,
                      WebKitScriptMessageReply* reply) override {
    bridge_.handle(view, value, reply);
  }

  // What the application owns, released after the exit event in this order:
  // 1. the page endings still awaited: their continuations never run after it;
  // 2. WebDriver: no session starts and no view is asked for;
  // 3. the tray: its handlers, then the icon, the menu and the settings;
  // 4. the windows: each one's handlers (no window event reaches the shell
  //    after this), then its top-level and view, which drop their
  //    references to the web context;
  // 5. the web context, last: no view uses it any more, so neither its
  //    scheme handler nor the bridge is called after.
  void release() {
    page_ending_.forget();
    if (automation_) automation_->release();
    tray_.release();
    windows_.release();
    web_context_.reset();
  }

  AppParts parts_;
  app_config::AppContext context_;
  const bool automation_requested_;
  RunLoop loop_;
  glib::GObjectPtr<WebKitWebContext> web_context_;
  Windows windows_;
  PageEnding page_ending_;
  InvokeBridge bridge_;
  Tray tray_;
  std::unique_ptr<Automation> automation_;
  RunEventCallback on_run_event_;
};

}  // namespace

std::expected<std::unique_ptr<App>, std::string> create_app(AppParts parts,
                                                            app_config::AppContext context) {
  auto app = std::make_unique<GtkApp>(std::move(parts), std::move(context));
  if (auto ok = app->init(); !ok) return std::unexpected(ok.error());
  return app;
}

}  // namespace velmar::platform::webkitgtk
