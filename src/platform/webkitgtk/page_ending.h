// Pages asked to end as a closing browser tab's do (their beforeunload
// handlers run) while their windows stay, and those who wait for them to
// have ended. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/webkitgtk/window.h"

namespace velmar::platform::webkitgtk {

class PageEnding {
 public:
  // Asks every page in `windows` to end; `then` runs once all have (at once
  // when there is none). Asked again while pages are ending, `then` joins the wait.
  void end(const std::vector<std::shared_ptr<GtkWindowImpl>>& windows, std::function<void()> then);
  // The page of the window `label` ended (or its window went).
  void ended(const std::string& label);
  // Pages were asked to end at least once: a late "close" then never takes a window away.
  bool asked() const { return asked_; }
  // At exit: the pages still awaited are no longer waited for; nothing runs.
  void forget() { waiting_.reset(); }

 private:
  struct Waiting {
    std::set<std::string> pending;  // window labels
    std::vector<std::function<void()>> then;
  };
  void all_ended();

  std::unique_ptr<Waiting> waiting_;
  bool asked_ = false;
};

}  // namespace velmar::platform::webkitgtk
