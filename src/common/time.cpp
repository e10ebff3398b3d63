/*
 * Turns system-clock instants into UTC text and provides the waiting primitives the shell's loops
 * share. `split` floors an instant into a date and a time of day, and both formatters use it.
 * `Wakeup` is a generation counter behind a mutex and condition variable: a waiter records
 * `generation`, checks its condition, then waits with that value, so a `notify` in between is not
 * lost. The real clock forwards `sleep_unless_woken` to that wait.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <thread>

namespace velmar::time {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;

// Calendar fields of a UTC instant, floored to the millisecond (floor, not
// truncation, so instants before the epoch land on the right second).
struct Fields {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<milliseconds> time;
};

Fields split(std::chrono::system_clock::time_point tp) {
  const auto ms = floor<milliseconds>(tp);
  // Flooring to days keeps the time of day non-negative: 1 ms before the epoch gives the day
  // before at 23:59:59.999.
  const auto day = floor<days>(ms);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<milliseconds>{ms - day}};
}

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  void sleep_unless_woken(std::chrono::milliseconds duration, Wakeup& wakeup,
                          std::uint64_t seen) override {
    // Unlike the base class default, this waits on the condition variable, so a `notify` during
    // the sleep ends it early.
    wakeup.wait_for(duration, seen);
  }
};

}  // namespace

std::uint64_t Wakeup::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    // Incremented under the lock so a waiter's predicate cannot miss it; the notify happens after
    // the lock is released.
    ++generation_;
  }
  changed_.notify_all();
}

void Wakeup::wait_for(std::chrono::milliseconds duration, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a `notify` that came before the wait: if the
  // generation already differs from `seen`, it returns at once.
  changed_.wait_for(lock, duration, [&] { return generation_ != seen; });
}

std::string rfc3339_now() {
  return rfc3339(std::chrono::system_clock::now());
}

std::string rfc3339(std::chrono::system_clock::time_point tp) {
  const auto [d, t] = split(tp);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     t.hours().count(), t.minutes().count(), t.seconds().count(),
                     t.subseconds().count());
}

std::string file_stamp(std::chrono::system_clock::time_point tp) {
  const auto [d, t] = split(tp);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     t.hours().count(), t.minutes().count(), t.seconds().count());
}

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace velmar::time
