// The supervisor's own threads: never joined, each ending by itself.
#pragma once

#include <functional>

namespace velmar::engine {

// Runs `body` on a new detached thread; an internal failure inside it ends the
// process as any other. A thread that cannot be started is an internal failure.
void spawn_detached(std::move_only_function<void()> body);

}  // namespace velmar::engine
