// How often a window loads its page again after the page's process died: a
// few times in a row, as a browser does for a crashed tab, but not forever
// when every new process dies too (a full disk, a broken install).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace velmar::platform::webkitgtk {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // The page died at `now`: true when it may be loaded again, false once
  // `kReloads` reloads were made within the `kWindow` before it.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace velmar::platform::webkitgtk
