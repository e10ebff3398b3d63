// The one time module: wall-clock stamps in UTC and the injectable clock that
// every wait, watcher and supervisor takes, so tests can run long rules fast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmar::time {

// Now, UTC, RFC 3339 with exactly three fractional digits and "Z": 2025-01-31T08:05:09.042Z
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point tp);

// File-name stamps in UTC: "%Y%m%d-%H%M%S".
std::string file_stamp(std::chrono::system_clock::time_point tp);

// Monotonic time and sleeping, injected wherever the shell waits.
// Ends a waiter's sleep early when what it waits for has happened. The waiter
// notes `generation()` before it looks, so a notification between its look
// and its sleep is not slept through. Any thread.
class Wakeup {
 public:
  std::uint64_t generation() const;
  void notify();
  // Real time: returns once `notify` has run after `seen`, or after `duration`.
  void wait_for(std::chrono::milliseconds duration, std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Sleeps `duration`, or less once `wakeup` has been notified after `seen`.
  // A clock that only counts time may sleep the whole step; the real one wakes.
  virtual void sleep_unless_woken(std::chrono::milliseconds duration, Wakeup& wakeup,
                                  std::uint64_t seen) {
    if (wakeup.generation() == seen) sleep_for(duration);
  }
};

// The real clock (std::chrono::steady_clock and a real sleep).
Clock& system_clock();

}  // namespace velmar::time
