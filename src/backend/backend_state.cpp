#include "backend/backend_state.h"

#include <utility>

namespace velmar::backend {

std::shared_ptr<ChildLife> BackendState::adopt_child(platform::os::ChildProcess started) {
  if (child) child->stop();
  auto life = std::make_shared<ChildLife>();
  // The watch may outlive the state (a test's, or the application's at its
  // end): it holds it only weakly. A state not held by a shared pointer is
  // not watched, and its record waits for the supervisor's look.
  const std::weak_ptr<BackendState> weak = weak_from_this();
  if (!weak.expired()) {
    (void)started.on_exit([weak, life] {
      const auto state = weak.lock();
      if (!state) return;
      auto guard = state->info_lock.lock();
      life->ended = true;
      if (state->info_life == life) {
        state->info.reset();
        state->info_life.reset();
      }
    });
  }
  child = std::move(started);
  child_life = life;
  return life;
}

void BackendState::store_info(BackendInfo record) {
  std::shared_ptr<ChildLife> life;
  {
    auto guard = child_lock.lock();
    life = child_life;
  }
  {
    auto guard = info_lock.lock();
    if (life && life->ended) return;
    info = std::move(record);
    info_life = std::move(life);
  }
  info_stored.notify();
}

}  // namespace velmar::backend
