// The shell's threads: detached workers that fail like the main thread, and
// threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/os_error.h"

namespace velmar::platform::os {

// Runs `body` on a new thread with a stack of `stack_bytes` and the given name,
// and waits for it. Fails only when the thread cannot be started.
// Runs `body` on a new detached thread that is never joined. An internal failure
// inside it is reported by the crash handler and ends the process, a stack
// overflow included; a thread that cannot be started is an internal failure
// ("failed to spawn thread: {}").
void spawn_detached_thread(std::move_only_function<void()> body);

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name,
                                      std::function<void()> body);

}  // namespace velmar::platform::os
