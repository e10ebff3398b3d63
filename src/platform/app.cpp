/*
 * Keeps the process arguments, implements the answer to one command invocation, and forwards the
 * builder and the native dialogs to the WebKitGTK layer. Every copy of an InvokeResponder shares
 * one Shared block. Its atomic flag lets only the first answer through, and its destructor rejects
 * an invocation left unanswered. A text result goes, piece by piece, into a TextSink from
 * open_text, or else into GatheredText, which gathers the pieces and delivers the whole JSON at
 * the end. Build moves the builder's states, handlers and plugins into the application it creates.
 */
#include "platform/app.h"

#include "platform/webkitgtk/file_dialog.h"
#include "platform/webkitgtk/gtk_app.h"
#include "platform/webkitgtk/message_box.h"

namespace velmar::platform {
namespace {
// A function-local static, made on first use.
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_arguments(int argc, char** argv) {
  // Replaces any earlier arguments with copies of all argc strings.
  arguments().assign(argv, argv + argc);
}

const std::vector<std::string>& process_arguments() {
  return arguments();
}

namespace {

// A text result given to a responder without a sink of its own: gathered
// and answered as its JSON text.
class GatheredText final : public TextSink {
 public:
  GatheredText(InvokeResponder::Deliver deliver, std::string fields, std::string key)
      : deliver_(std::move(deliver)), fields_(std::move(fields)), key_(std::move(key)) {}
  void append(std::string_view piece) override { text_.append(piece); }
  void end() override {
    // ordered_json keeps the fields' order and adds the text last: fields {"a":1}, key "body" and
    // pieces "x", "y" deliver {"a":1,"body":"xy"}, with the text escaped by dump.
    auto result = nlohmann::ordered_json::parse(fields_);
    result[key_] = std::move(text_);
    deliver_(true, result.dump());
  }
  void fail(std::string error) override { deliver_(false, std::move(error)); }

 private:
  InvokeResponder::Deliver deliver_;
  std::string fields_;
  std::string key_;
  std::string text_;
};

}  // namespace

struct InvokeResponder::Shared {
  Deliver deliver;
  OpenText open_text;
  std::unique_ptr<TextSink> text;  // while a text result is being given
  std::atomic<bool> done{false};
  // The exchange lets one call through; with a text open, success ends the sink and the given text
  // is ignored.
  void answer(bool ok, std::string text_or_error) {
    if (done.exchange(true)) return;
    if (!text) {
      deliver(ok, std::move(text_or_error));
    } else if (ok) {
      text->end();
    } else {
      text->fail(std::move(text_or_error));
    }
  }
  // Runs when the last copy goes; after an answer the done flag makes this do nothing.
  ~Shared() {
    if (deliver) answer(false, "command dropped without an answer");
  }
};

InvokeResponder::InvokeResponder(Deliver deliver, OpenText open_text)
    : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
  shared_->open_text = std::move(open_text);
}

void InvokeResponder::resolve(std::string json_text) const {
  shared_->answer(true, std::move(json_text));
}

void InvokeResponder::begin_text(std::string fields, std::string key) const {
  // Ignored after an answer or while a text is already open.
  if (shared_->done.load() || shared_->text) return;
  shared_->text = shared_->open_text ? shared_->open_text(std::move(fields), std::move(key))
                                     : std::make_unique<GatheredText>(
                                           shared_->deliver, std::move(fields), std::move(key));
}

void InvokeResponder::append_text(std::string_view piece) const {
  // Pieces before begin_text or after the answer are dropped.
  if (!shared_->done.load() && shared_->text) shared_->text->append(piece);
}

void InvokeResponder::end_text() const {
  // The empty text is never used: the open sink's end gives the answer.
  if (shared_->text) shared_->answer(true, {});
}

void InvokeResponder::reject(std::string error) const {
  shared_->answer(false, std::move(error));
}

bool InvokeResponder::answered() const {
  return shared_->done.load();
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_termination_request(std::function<void(AppHandle&)> handler) {
  termination_handler_ = std::move(handler);
  return *this;
}

// States, handlers and plugins are moved out, so the builder is spent afterwards.
std::expected<std::unique_ptr<App>, std::string> Builder::build(app_config::AppContext context) {
  webkitgtk::AppParts parts{std::move(states_),
                            std::move(command_handler_),
                            std::move(setup_),
                            std::move(window_event_handler_),
                            std::move(termination_handler_),
                            std::move(plugins_)};
  return webkitgtk::create_app(std::move(parts), std::move(context));
}

void show_file_dialog(FileDialogOptions options,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  webkitgtk::show_file_dialog(std::move(options), std::move(done));
}

void message_box(std::string_view title, std::string_view text, MessageLevel level) {
  webkitgtk::show_message_box(title, text, level);
}

}  // namespace velmar::platform
