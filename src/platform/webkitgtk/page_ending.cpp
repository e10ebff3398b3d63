#include "platform/webkitgtk/page_ending.h"

#include "platform/glib/holders.h"
#include "platform/panic.h"

namespace velmar::platform::webkitgtk {
namespace {

struct Answer {
  PageEnding* ending;
  std::string label;
};

void on_end_answer(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  glib::GErrorPtr error;  // a page already gone has ended too
  const auto value = glib::GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
      WEBKIT_WEB_VIEW(view), result, glib::OutPtr(error)));
  guard_callback([&] { answer->ending->ended(answer->label); });
}

}  // namespace

void PageEnding::end(const std::vector<std::shared_ptr<GtkWindowImpl>>& windows,
                     std::function<void()> then) {
  if (waiting_) {
    waiting_->then.push_back(std::move(then));
    return;
  }
  asked_ = true;
  waiting_ = std::make_unique<Waiting>();
  waiting_->then.push_back(std::move(then));
  std::vector<WebKitWebView*> views;
  for (const auto& window : windows) {
    waiting_->pending.insert(window->label());
    views.push_back(window->view());
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    // Runs the page's beforeunload. WebKit's "close" may come before the
    // handler has run (it waits only briefly), so the end is taken from a
    // script evaluated after it: the page handles both in order, and the
    // requests its handler sent arrive before that answer.
    webkit_web_view_try_close(views[i]);
    webkit_web_view_evaluate_javascript(views[i], "0", -1, nullptr, nullptr, nullptr,
                                        &on_end_answer, new Answer{this, windows[i]->label()});
  }
  if (waiting_ && waiting_->pending.empty()) all_ended();
}

void PageEnding::ended(const std::string& label) {
  if (!waiting_) return;
  waiting_->pending.erase(label);
  if (waiting_->pending.empty()) all_ended();
}

void PageEnding::all_ended() {
  if (!waiting_) return;
  const auto done = std::move(waiting_);
  for (auto& then : done->then) {
    guard_callback([&] { then(); });
  }
}

}  // namespace velmar::platform::webkitgtk
