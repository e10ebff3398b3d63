// The shell's crash handler: every internal failure, on whatever thread, is
// recorded as a crash report of kind "panic" and an event-log line, then handed
// to the handler that was in place before.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/panic.h"

namespace velmar::diagnostics {

inline constexpr std::size_t kBacktraceMaxChars = 8'000;
inline constexpr std::string_view kUnknownPanicPayload = "unknown panic payload";

// The failure's text, or "unknown panic payload" when it was raised with another value.
std::string panic_message(const PanicInfo& info);
// "{file}:{line}:{column}", the file as recorded at build time.
std::string panic_location(const PanicInfo& info);
// The first 8,000 code points of `raw` (ill-formed UTF-8 replaced by U+FFFD first).
std::string cut_backtrace(std::string_view raw);

// The report {backtrace, location, message} of kind "panic" and the log line
// "panic" {location, message}, with `backtrace` cut. Never throws.
void record_panic(const PanicInfo& info, std::string_view backtrace) noexcept;

// Captures the failing thread's stack, records the failure and calls `previous`.
// It never ends the process itself: what follows is up to the caller of the hook.
void crash_handler(const PanicHook& previous, const PanicInfo& info);

// Takes the panic hook in place now and installs crash_handler in front of it;
// also routes std::terminate and the fatal signals through the hook. Called once
// by the run function, on the main thread, before anything that may fail.
void install_crash_handler();

}  // namespace velmar::diagnostics
