#include "backend/backend_state.h"

#include <exception>

#include "platform/panic.h"

namespace velmar::backend {

PoisonMutex::Guard::Guard(PoisonMutex& owner)
    : owner_(owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) {
    lock_.unlock();
    platform::panic("the backend state lock was poisoned by a holder that failed");
  }
}

PoisonMutex::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    owner_.poisoned_ = true;
  }
}

}  // namespace velmar::backend
