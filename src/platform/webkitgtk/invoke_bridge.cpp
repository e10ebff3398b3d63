#include "platform/webkitgtk/invoke_bridge.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/glib/holders.h"
#include "platform/os/sealed_memory.h"
#include "platform/plugins/acl.h"
#include "platform/webkitgtk/answer_scheme.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/held_answer.h"
#include "platform/webkitgtk/invoke_message.h"
#include "platform/webkitgtk/run_loop.h"

namespace velmar::platform::webkitgtk {
namespace {

using ReplyPtr = glib::GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The page's reply, the script context it answers into and the view it came
// from, held until the answer is given (on the main thread).
struct PendingReply {
  ReplyPtr reply;
  glib::GObjectPtr<JSCContext> js;
  glib::GObjectPtr<WebKitWebView> view;
};

using ValuePtr = glib::GObjectPtr<JSCValue>;

// The reply, context and view go with the answer, not with the last copy of
// the function that gave it.
void release(PendingReply& pending) {
  pending.reply.reset();
  pending.js.reset();
  pending.view.reset();
}

ValuePtr text_value(JSCContext* js, std::string_view text) {
  return ValuePtr::adopt(jsc_value_new_string_from_bytes(
      js, glib::GBytesPtr(g_bytes_new(text.data(), text.size())).get()));
}

// An object of text properties, for the replies that point elsewhere.
void return_pointer(PendingReply& pending,
                    std::initializer_list<std::pair<const char*, std::string_view>> properties) {
  JSCContext* js = pending.js.get();
  const auto result = ValuePtr::adopt(jsc_value_new_object(js, nullptr, nullptr));
  for (const auto& [name, text] : properties) {
    jsc_value_object_set_property(result.get(), name, text_value(js, text).get());
  }
  webkit_script_message_reply_return_value(pending.reply.get(), result.get());
}

void deliver(PendingReply& pending, bool ok, std::string& text, AnswerStore& answers) {
  if (!ok) {
    webkit_script_message_reply_return_error_message(pending.reply.get(), text.c_str());
    return;
  }
  if (text.size() >= kSchemeAnswerBytes) {
    // {answer: address}: the page fetches the text from there.
    return_pointer(pending, {{"answer", answers.keep(std::move(text))}});
    return;
  }
  // The text goes to WebKit as it is, length given (no scan for its end),
  // and is freed before WebKit makes its own copies for the page. The
  // reply carries strings and JSON-like values only; the page parses the
  // text itself, so records keep their field order.
  glib::GBytesPtr bytes(g_bytes_new_static(text.data(), text.size()));
  const auto result =
      ValuePtr::adopt(jsc_value_new_string_from_bytes(pending.js.get(), bytes.get()));
  bytes.reset();
  std::string().swap(text);
  webkit_script_message_reply_return_value(pending.reply.get(), result.get());
}

// A large text field over the answer scheme: {answer: address, fields, key};
// the page reads the text and sets it on the parsed fields.
void deliver_over_scheme(PendingReply& pending, const std::string& fields, const std::string& key,
                         std::string text, AnswerStore& answers) {
  return_pointer(pending,
                 {{"answer", answers.keep(std::move(text))}, {"fields", fields}, {"key", key}});
}

// A large text field on its way to the page: each piece in a sealed memory
// file to the extension in the page's process while the rest is still made;
// once all are there, {held: id} names the value the extension made of them.
// Without the extension, the pieces are read back and go over the scheme.
class PageText final : public TextSink {
 public:
  PageText(std::shared_ptr<PendingReply> pending, std::shared_ptr<AnswerStore> answers,
           std::string fields, std::string key)
      : sent_(std::make_shared<Sent>(Sent{std::move(pending),
                                          std::move(answers),
                                          random_answer_id(),
                                          std::move(fields),
                                          std::move(key),
                                          {}})) {}

  // The answering thread copies each piece into its file, not the main one.
  void append(std::string_view piece) override {
    if (broken_) return;
    auto memory = os::sealed_memory("velmar-answer", piece);
    if (!memory) {
      broken_ = fmt::format("the answer could not be handed over: {}", memory.error().text());
      return;
    }
    run_on_main([sent = sent_, index = count_++,
                 file = std::make_shared<os::UniqueFd>(std::move(*memory))] {
      send_answer_piece(sent->pending->view.get(), sent->id, index, *file);
      sent->pieces.push_back(std::move(*file));
    });
  }

  void end() override {
    if (broken_) {
      fail(*broken_);
      return;
    }
    run_on_main([sent = sent_, count = count_] {
      send_answer_end(sent->pending->view.get(), sent->id, count, sent->fields, sent->key,
                      [sent](bool kept) {
                        if (kept) {
                          return_pointer(*sent->pending, {{"held", sent->id}});
                        } else {
                          over_scheme(*sent);
                        }
                        sent->pieces.clear();
                        release(*sent->pending);
                      });
    });
  }

  void fail(std::string error) override {
    run_on_main([sent = sent_, error = std::move(error)] {
      if (!sent->pieces.empty()) send_answer_drop(sent->pending->view.get(), sent->id);
      sent->pieces.clear();
      webkit_script_message_reply_return_error_message(sent->pending->reply.get(), error.c_str());
      release(*sent->pending);
    });
  }

 private:
  // What the main thread keeps of the answer until it is answered.
  struct Sent {
    std::shared_ptr<PendingReply> pending;
    std::shared_ptr<AnswerStore> answers;
    std::string id;
    std::string fields;
    std::string key;
    std::vector<os::UniqueFd> pieces;
  };

  static void over_scheme(Sent& sent) {
    std::string text;
    for (const auto& piece : sent.pieces) {
      auto back = os::read_memory(piece);
      if (!back) {
        webkit_script_message_reply_return_error_message(
            sent.pending->reply.get(),
            fmt::format("the answer could not be handed over: {}", back.error().text()).c_str());
        return;
      }
      text += *back;
    }
    sent.pieces.clear();
    deliver_over_scheme(*sent.pending, sent.fields, sent.key, std::move(text), *sent.answers);
  }

  std::shared_ptr<Sent> sent_;
  unsigned count_ = 0;
  std::optional<std::string> broken_;
};

}  // namespace

void InvokeBridge::handle(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(
      PendingReply{ReplyPtr(webkit_script_message_reply_ref(reply)),
                   glib::GObjectPtr<JSCContext>::ref(jsc_value_get_context(value)),
                   glib::GObjectPtr<WebKitWebView>::ref(view)});
  InvokeResponder responder(
      [pending, answers = answers_](bool ok, std::string text) {
        run_on_main([pending, answers, ok, text = std::move(text)]() mutable {
          deliver(*pending, ok, text, *answers);
          release(*pending);
        });
      },
      [pending, answers = answers_](std::string fields, std::string key) {
        return std::make_unique<PageText>(pending, answers, std::move(fields), std::move(key));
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
