#include "common/poison_mutex.h"

#include <fmt/format.h>

#include <exception>

#include "common/panic.h"

namespace velmar {

PoisonMutex::Guard::Guard(PoisonMutex& owner)
    : owner_(owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) {
    lock_.unlock();
    panic(fmt::format("the {} lock was poisoned by a holder that failed", owner_.what_));
  }
}

PoisonMutex::Guard::~Guard() {
  // Unwinding through a held lock means its holder failed mid-update.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    owner_.poisoned_ = true;
  }
}

}  // namespace velmar
