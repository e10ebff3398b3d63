/*
 * Counts reloads in a sliding 60-second window: after reloads at 0, 10 and 20 s, a death at 30 s
 * is refused but one at 60 s is allowed.
 */
#include "platform/webkitgtk/reload_budget.h"

namespace velmar::platform::webkitgtk {

bool ReloadBudget::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= kReloads) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace velmar::platform::webkitgtk
