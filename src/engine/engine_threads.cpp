/*
 * Starts detached threads whose body runs under platform::guard_callback, and treats a thread that
 * cannot be created as fatal through platform::panic.
 */
#include "engine/engine_threads.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/panic.h"

namespace velmar::engine {

void spawn_detached(std::move_only_function<void()> body) {
  try {
    std::thread([body = std::move(body)]() mutable {
      platform::guard_callback([&body] { body(); });
    }).detach();
  } catch (const std::system_error& error) {
    platform::panic(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace velmar::engine
