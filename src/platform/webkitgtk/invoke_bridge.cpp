#include "platform/webkitgtk/invoke_bridge.h"

#include <fmt/format.h>

#include <memory>

#include "platform/glib/holders.h"
#include "platform/plugins/acl.h"
#include "platform/webkitgtk/answer_scheme.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/invoke_message.h"
#include "platform/webkitgtk/run_loop.h"

namespace velmar::platform::webkitgtk {
namespace {

using ReplyPtr = glib::GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The page's reply and the script context it answers into, held until the
// answer is given (on the main thread).
struct PendingReply {
  ReplyPtr reply;
  glib::GObjectPtr<JSCContext> js;
};

void deliver(PendingReply& pending, bool ok, std::string& text, AnswerStore& answers) {
  if (!ok) {
    webkit_script_message_reply_return_error_message(pending.reply.get(), text.c_str());
    return;
  }
  JSCContext* js = pending.js.get();
  if (text.size() >= kSchemeAnswerBytes) {
    // {answer: address}: the page fetches the text from there.
    const std::string address = answers.keep(std::move(text));
    const auto value = glib::GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js, address.c_str()));
    const auto result =
        glib::GObjectPtr<JSCValue>::adopt(jsc_value_new_object(js, nullptr, nullptr));
    jsc_value_object_set_property(result.get(), "answer", value.get());
    webkit_script_message_reply_return_value(pending.reply.get(), result.get());
    return;
  }
  // The text goes to WebKit as it is, length given (no scan for its end),
  // and is freed before WebKit makes its own copies for the page. The
  // reply carries strings and JSON-like values only; the page parses the
  // text itself, so records keep their field order.
  glib::GBytesPtr bytes(g_bytes_new_static(text.data(), text.size()));
  const auto result =
      glib::GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(js, bytes.get()));
  bytes.reset();
  std::string().swap(text);
  webkit_script_message_reply_return_value(pending.reply.get(), result.get());
}

}  // namespace

void InvokeBridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(
      PendingReply{ReplyPtr(webkit_script_message_reply_ref(reply)),
                   glib::GObjectPtr<JSCContext>::ref(jsc_value_get_context(value))});
  InvokeResponder responder(
      [pending = std::move(pending), answers = answers_](bool ok, std::string text) {
        run_on_main([pending, answers, ok, text = std::move(text)]() mutable {
          deliver(*pending, ok, text, *answers);
          // The reply and context go with the answer, not with the last copy of this function.
          pending->reply.reset();
          pending->js.reset();
        });
      });

  if (!jsc_value_is_string(value)) {
    responder.reject("invalid invoke message");
    return;
  }
  // Parsed in place: a request body can be tens of megabytes.
  auto message = [&] {
    const glib::GFreePtr raw(jsc_value_to_string(value));
    return parse_invoke_message(raw ? std::string_view(raw.get()) : std::string_view());
  }();
  if (!message) {
    responder.reject(message.error());
    return;
  }

  InvokeRequest request;
  request.command = std::move(message->command);
  request.args = std::move(message->args);
  request.window_label = "main";
  if (const auto main = windows_.find("main")) {
    const char* uri = webkit_web_view_get_uri(main->view());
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
      op->second(app_, request.args, responder);
      handled = true;
    }
  } else if (command_handler_) {
    handled = command_handler_(app_, request, responder);
  }
  if (!handled) responder.reject(fmt::format("Command {} not found", request.command));
}

}  // namespace velmar::platform::webkitgtk
