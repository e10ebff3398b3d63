// Internal failures. `panic` hands the failure to the installed hook (which
// records it), then unwinds to the nearest boundary: the entry point, a
// thread's body or a callback from the event loop, which ends the process
// with exit code 101 unless the boundary turns the failure into a value.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  // The failure's text; nothing when it was raised with a value that is not text.
  std::optional<std::string> message;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out (leaving the default in place) so a new hook can chain to it.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The hook in place before any other: one line on standard error.
void default_panic_hook(const PanicInfo& info);

// Thrown after the hook ran; caught only at boundaries.
class PanicUnwind : public std::runtime_error {
 public:
  explicit PanicUnwind(PanicInfo info);
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// A failure whose payload is not text.
[[noreturn]] void panic_without_text(
    std::source_location location = std::source_location::current());

// Runs the hook for `info` and unwinds.
[[noreturn]] void raise_panic(PanicInfo info);

// Ends the process at once with `code`, after flushing the standard streams
// and running the exit hook. Used where a failure must not run static
// destructors while other threads live.
[[noreturn]] void exit_process(int code);

// What `exit_process` runs first (the platform's process layer stops the
// children's groups there). Must be safe to run on any thread at any moment.
void set_exit_hook(void (*hook)() noexcept);

// A boundary: runs `body`; an internal failure inside it (or an exception that
// escaped, reported through the hook first) ends the process with code 101.
void guard_callback(const std::function<void()>& body) noexcept;

}  // namespace velmar
