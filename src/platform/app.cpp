#include "platform/app.h"

#include "platform/webkitgtk/file_dialog.h"
#include "platform/webkitgtk/gtk_app.h"
#include "platform/webkitgtk/message_box.h"

namespace velmar::platform {
namespace {
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_arguments(int argc, char** argv) {
  arguments().assign(argv, argv + argc);
}

const std::vector<std::string>& process_arguments() {
  return arguments();
}

struct InvokeResponder::Shared {
  Deliver deliver;
  DeliverText deliver_text;
  std::atomic<bool> done{false};
  ~Shared() {
    if (!done.exchange(true) && deliver) deliver(false, "command dropped without an answer");
  }
};

InvokeResponder::InvokeResponder(Deliver deliver, DeliverText deliver_text)
    : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
  shared_->deliver_text = std::move(deliver_text);
}

void InvokeResponder::resolve(std::string json_text) const {
  if (!shared_->done.exchange(true)) shared_->deliver(true, std::move(json_text));
}

void InvokeResponder::resolve_with_text(std::string fields, std::string key,
                                        std::string text) const {
  if (shared_->done.exchange(true)) return;
  if (shared_->deliver_text) {
    shared_->deliver_text(std::move(fields), std::move(key), std::move(text));
    return;
  }
  auto result = nlohmann::ordered_json::parse(fields);
  result[key] = std::move(text);
  shared_->deliver(true, result.dump());
}

void InvokeResponder::reject(std::string error) const {
  if (!shared_->done.exchange(true)) shared_->deliver(false, std::move(error));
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
