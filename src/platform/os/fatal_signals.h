// The operating system's side of internal failures: stack traces, and the
// routes by which a failure can end the process without passing through
// `velmar::panic` (an exception nobody caught, std::terminate, a fatal signal).
#pragma once

#include <span>
#include <string>

namespace velmar::platform::os {

// The calling thread's stack, one frame per line ("#N module(symbol+offset) [address]",
// C++ names demangled). Raw bytes of module paths are kept as they are.
std::string capture_backtrace();

// Routes every other fatal failure through the installed panic hook, then ends
// the process with exit code 101:
// - std::terminate (an uncaught exception, or a direct call): the message is the
//   exception's text (what(), a thrown C string or std::string), else none. A
//   PanicUnwind that escaped was already reported and is not reported twice.
// - every signal of `fault_signals`: the message names the signal. The
//   handler runs on an alternate stack, so the calling thread's stack overflow is
//   caught too; other threads get one through `enable_fatal_signal_stack`.
//   Writing the report from a signal handler is best effort: see fatal_signals.cpp.
// Call once, early, on the main thread.
void install_fatal_handlers();

// The signals a fault raises: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, and
// SIGTRAP and SIGSYS (a fatal GLib error, WebKit's among them, ends the
// process with SIGTRAP). The crash handler takes each of them, and no thread
// of the shell ever blocks one.
std::span<const int> fault_signals();

// Gives the calling thread an alternate signal stack of its own (freed when the
// thread ends), so a stack overflow on it reaches the fatal-signal handler
// instead of ending the process unreported. Does nothing on a thread that has
// one already. Every thread the shell starts calls it first.
void enable_fatal_signal_stack();

}  // namespace velmar::platform::os
