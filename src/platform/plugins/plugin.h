// The seam between the webview layer and the plugins: each plugin names its
// kind, may put a script into every page, and registers its operations when
// the application is built. The permission check runs before any operation.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_config/config.h"
#include "platform/app.h"

namespace velmar::platform {

// One plugin operation. Main thread; it may answer later from any thread.
using PluginOperation =
    std::function<void(AppHandle&, const nlohmann::json& args, InvokeResponder responder)>;

// What a plugin gets when the application is built. Main thread.
class PluginSetup {
 public:
  PluginSetup(AppHandle& app, const app_config::AppContext& context,
              std::function<void()> request_clean_quit)
      : app_(app), context_(context), request_clean_quit_(std::move(request_clean_quit)) {}

  AppHandle& app() const { return app_; }
  const app_config::AppContext& context() const { return context_; }
  // The application's own quit path (children stopped, clean-exit marking),
  // as the tray's Quit runs it. Main thread.
  const std::function<void()>& request_clean_quit() const { return request_clean_quit_; }

  // Registers "plugin:{kind}|{name}".
  void operation(std::string_view kind, std::string_view name, PluginOperation op);
  std::map<std::string, PluginOperation, std::less<>> take_operations() {
    return std::move(operations_);
  }

 private:
  AppHandle& app_;
  const app_config::AppContext& context_;
  std::function<void()> request_clean_quit_;
  std::map<std::string, PluginOperation, std::less<>> operations_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Injected into every page at document start, after the bridge; empty for none.
  virtual std::string page_script() const { return {}; }
  // Registers the operations; runs once, when the application is built.
  virtual void setup(PluginSetup& setup) = 0;
  // After the event loop ended and the exit run event ran, just before the
  // process ends with `code`. Main thread.
  virtual void on_exit(int /*code*/) {}
};

// Answers a plugin operation with a value or an error text.
void answer(const InvokeResponder& responder, const std::expected<nlohmann::json, std::string>& r);

// The argument `key` as text, or a clear error naming the operation.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view key,
                                                 std::string_view operation);

// The argument `channel`: the page's event name for the operation's later
// events (key presses, download progress). Letters, digits and ":-_/." only.
std::expected<std::string, std::string> channel_arg(const nlohmann::json& args,
                                                    std::string_view operation);

}  // namespace velmar::platform
