// Threads the standard library cannot make: ones with a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmar::platform::os {

// Runs `body` on a new thread with a stack of `stack_bytes` and the given name,
// and waits for it. Fails only when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::string_view name,
                                                          std::function<void()> body);

}  // namespace velmar::platform::os
