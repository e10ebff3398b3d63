// The one time module: wall-clock stamps in UTC and the injectable clock that
// every wait, watcher and supervisor takes, so tests can run long rules fast.
#pragma once

#include <chrono>
#include <string>

namespace velmar::time {

// Now, UTC, RFC 3339 with exactly three fractional digits and "Z": 2025-01-31T08:05:09.042Z
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point tp);

// File-name stamps in UTC: "%Y%m%d-%H%M%S".
std::string file_stamp(std::chrono::system_clock::time_point tp);

// Monotonic time and sleeping, injected wherever the shell waits.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock (std::chrono::steady_clock and a real sleep).
Clock& system_clock();

}  // namespace velmar::time
