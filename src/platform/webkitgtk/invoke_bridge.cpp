#include "platform/webkitgtk/invoke_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/glib/holders.h"
#include "platform/os/sealed_memory.h"
#include "platform/plugins/acl.h"
#include "platform/webkitgtk/answer_scheme.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/held_answer.h"
#include "platform/webkitgtk/held_answer_protocol.h"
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

// How many pieces of an answer the shell holds at most while the extension
// in the page's process takes them: the reading waits for room (the backend
// then waits too), so a stalled page or many answers at once pin no more.
inline constexpr unsigned kPiecesHeld = 2;

// A large text field on its way to the page: each piece in a sealed memory
// file to the extension in the page's process while the rest is still made;
// once the extension keeps a piece, the shell's copy goes; once all are there,
// {held: id} names the value the extension made of them. When the extension
// does not keep the first piece (there is none), the shell keeps every piece
// and, at the end, reads them back and answers over the scheme.
class PageText final : public TextSink {
 public:
  PageText(std::shared_ptr<PendingReply> pending, std::shared_ptr<AnswerStore> answers,
           std::string fields, std::string key)
      : sent_(std::make_shared<Sent>(std::move(pending), std::move(answers), random_answer_id(),
                                     std::move(fields), std::move(key))) {}

  // The answering thread copies each piece into its file, not the main one,
  // and waits while the shell holds as many as it may.
  void append(std::string_view piece) override {
    if (broken_) return;
    auto memory = os::sealed_memory("velmar-answer", piece);
    if (!memory) {
      broken_ = fmt::format("the answer could not be handed over: {}", memory.error().text());
      return;
    }
    if (!sent_->flow.wait_for_room()) {
      broken_ = "the answer could not be handed over: the page did not take it";
      return;
    }
    run_on_main([sent = sent_, index = count_++,
                 file = std::make_shared<os::UniqueFd>(std::move(*memory))] {
      auto& held = sent->held.emplace_back(index, std::move(*file)).second;
      send_answer_piece(sent->pending->view.get(), sent->id, index, held,
                        [sent, index](bool kept) { sent->taken(index, kept); });
    });
  }

  void end() override {
    if (broken_) {
      fail(*broken_);
      return;
    }
    run_on_main([sent = sent_, count = count_] {
      send_answer_end(sent->pending->view.get(), sent->id, count, sent->fields, sent->key,
                      [sent, count](bool kept) {
                        if (kept) {
                          return_pointer(*sent->pending, {{"held", sent->id}});
                        } else if (sent->held.size() == count) {
                          over_scheme(*sent);
                        } else {
                          webkit_script_message_reply_return_error_message(
                              sent->pending->reply.get(),
                              "the answer could not be handed over: the page refused it");
                        }
                        sent->held.clear();
                        sent->flow.close();
                        release(*sent->pending);
                      });
    });
  }

  void fail(std::string error) override {
    run_on_main([sent = sent_, error = std::move(error), sent_any = count_ > 0] {
      if (sent_any) send_answer_drop(sent->pending->view.get(), sent->id);
      sent->held.clear();
      sent->flow.close();
      webkit_script_message_reply_return_error_message(sent->pending->reply.get(), error.c_str());
      release(*sent->pending);
    });
  }

 private:
  // The pieces the shell holds, shared by the answering thread (which waits
  // for room) and the main one (which makes it as the extension keeps them).
  class Flow {
   public:
    // True once the shell may hold one piece more; false when the page has
    // not made room within an answer's lifetime.
    bool wait_for_room() {
      std::unique_lock lock(mutex_);
      const bool room = changed_.wait_for(lock, kHeldAnswerLifetime, [&] {
        return (mode_ != Mode::Page && mode_ != Mode::Unknown) || held_ < kPiecesHeld;
      });
      if (room) ++held_;
      return room;
    }
    // The extension's answer to the first piece decides where the text goes.
    bool decide(bool kept) {
      bool page = false;
      {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Unknown) mode_ = kept ? Mode::Page : Mode::Whole;
        page = mode_ == Mode::Page;
      }
      changed_.notify_all();  // a wait for room ends when the shell keeps every piece
      return page;
    }
    void let_go() {
      {
        std::lock_guard lock(mutex_);
        --held_;
      }
      changed_.notify_all();
    }
    // No more waiting: the answer went one way or the other.
    void close() {
      {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Closed;
      }
      changed_.notify_all();
    }

   private:
    enum class Mode { Unknown, Page, Whole, Closed };
    std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_ = Mode::Unknown;
    unsigned held_ = 0;
  };

  // What the main thread keeps of the answer until it is answered.
  struct Sent {
    Sent(std::shared_ptr<PendingReply> pending, std::shared_ptr<AnswerStore> answers,
         std::string id, std::string fields, std::string key)
        : pending(std::move(pending)),
          answers(std::move(answers)),
          id(std::move(id)),
          fields(std::move(fields)),
          key(std::move(key)) {}
    std::shared_ptr<PendingReply> pending;
    std::shared_ptr<AnswerStore> answers;
    std::string id;
    std::string fields;
    std::string key;
    // The pieces not yet kept by the extension (every piece, without it), in order.
    std::deque<std::pair<unsigned, os::UniqueFd>> held;
    Flow flow;

    // The extension's answer to piece `index`. Without the extension every
    // piece stays here; with it, a kept piece goes, and a refused one (the
    // page went, or a file it could not take) stops the answer: the shell no
    // longer has what the page took before.
    void taken(unsigned index, bool kept) {
      if (!flow.decide(kept)) return;
      const auto found = std::ranges::find(held, index, &decltype(held)::value_type::first);
      if (found == held.end()) return;  // answered already
      held.erase(found);
      flow.let_go();
      if (!kept) {
        send_answer_drop(pending->view.get(), id);
        held.clear();
        flow.close();
      }
    }
  };

  static void over_scheme(Sent& sent) {
    std::string text;
    for (const auto& [index, piece] : sent.held) {
      auto back = os::read_memory(piece);
      if (!back) {
        webkit_script_message_reply_return_error_message(
            sent.pending->reply.get(),
            fmt::format("the answer could not be handed over: {}", back.error().text()).c_str());
        return;
      }
      text += *back;
    }
    sent.held.clear();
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
