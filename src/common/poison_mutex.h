// A mutex that remembers a holder that failed while holding it: whatever it
// guards may be half-updated, so every later lock is an internal failure.
#pragma once

#include <mutex>
#include <string_view>

namespace velmar {

class PoisonMutex {
 public:
  // `what` names the guarded state in the failure's message.
  explicit PoisonMutex(std::string_view what) : what_(what) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& owner);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }

 private:
  std::string_view what_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace velmar
