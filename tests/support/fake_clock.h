// A Clock for tests: sleeping advances its time at once, so rules measured in
// seconds or hours run in microseconds. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/time.h"

namespace velmar::testing {

class FakeClock final : public velmar::time::Clock {
 public:
  // Starts well away from the steady clock's zero so "now - x" never underflows.
  explicit FakeClock(time_point start = time_point(std::chrono::hours(1000)))
      : start_(start), now_(start) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::milliseconds duration) override {
    std::chrono::nanoseconds after;
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      if (duration.count() > 0) {  // a steady clock never goes back
        now_ += duration;
        slept_ += duration;
      }
      after = now_ - start_;
    }
    if (on_sleep) on_sleep(after);
  }

  // Runs after every sleep with the time elapsed since the start; set it
  // before the clock is shared.
  std::function<void(std::chrono::nanoseconds elapsed)> on_sleep;

  // Moves time forward without counting as a sleep.
  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

  std::chrono::nanoseconds elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - start_;
  }

  std::size_t sleep_count() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Sum of the durations passed to sleep_for.
  std::chrono::milliseconds total_slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  const time_point start_;
  time_point now_;
  std::size_t sleeps_ = 0;
  std::chrono::milliseconds slept_{0};
};

}  // namespace velmar::testing
