// The invoke bridge: a message from the page's `__VELMAR__.invoke` parsed,
// checked against the window's permissions, and dispatched to a plugin
// operation or the shell's command handler; the answer goes back to the
// page on the main thread, whichever thread gives it. Messages arrive on the
// main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "app_config/config.h"
#include "platform/app.h"
#include "platform/plugins/plugin.h"
#include "platform/webkitgtk/answer_scheme.h"
#include "platform/webkitgtk/windows.h"

namespace velmar::platform::webkitgtk {

class InvokeBridge {
 public:
  InvokeBridge(AppHandle& app, const app_config::AppContext& context,
               const CommandHandler& command_handler, const Windows& windows)
      : app_(app), context_(context), command_handler_(command_handler), windows_(windows) {}

  // The plugins' operations, by their full command name ("plugin:kind|name").
  void set_operations(std::map<std::string, PluginOperation, std::less<>> operations) {
    operations_ = std::move(operations);
  }

  void handle(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);

  // Where large answers wait for the page (see answer_scheme.h).
  const std::shared_ptr<AnswerStore>& answers() const { return answers_; }

 private:
  AppHandle& app_;
  const app_config::AppContext& context_;
  const CommandHandler& command_handler_;
  const Windows& windows_;
  std::map<std::string, PluginOperation, std::less<>> operations_;
  std::shared_ptr<AnswerStore> answers_ = std::make_shared<AnswerStore>();
};

}  // namespace velmar::platform::webkitgtk
