// Async-signal-safety: a fatal signal means the process is already broken, so
// the handler does what it can and is bounded in time rather than strictly safe.
// - Only async-signal-safe calls (sigaction, alarm, pause, syscall, _exit) guard
//   the way in and out; the report itself goes through the panic hook, which
//   allocates, takes locks and writes files. That part is best effort.
// - A watchdog (SIGALRM after kWatchdogSeconds, whose handler only calls _exit)
//   ends the process with 101 if that part deadlocks, for example because the
//   fault happened inside malloc while it held its lock.
// - A second fault on the reporting thread ends the process at once with 101
//   (SA_NODEFER lets it reach the handler); a fault on another thread while one
//   is being reported waits for that report, which ends the process.
// - backtrace() is called once at installation, so the library it loads lazily
//   is not loaded for the first time inside the handler.
#include "platform/os/fatal_signals.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <string_view>

#include "common/panic.h"
#include "platform/os/process.h"

namespace velmar::platform::os {
namespace {

constexpr int kMaxFrames = 128;
// The report is written from this stack: JSON, formatting and file I/O need room.
constexpr std::size_t kAltStackBytes = 256 * 1024;
constexpr unsigned kWatchdogSeconds = 10;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

alignas(16) char g_alt_stack[kAltStackBytes];

// A thread's own alternate stack, switched off before its memory goes.
struct ThreadSignalStack {
  std::unique_ptr<char[]> memory;
  ~ThreadSignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};
thread_local ThreadSignalStack t_signal_stack;
// Kernel thread id of the thread reporting a fatal signal; 0 while none is.
std::atomic<long> g_signal_thread{0};
thread_local bool t_in_terminate = false;

// "module(symbol+0x1a) [0x...]" with the symbol demangled when it is a C++ name.
std::string demangle_frame(std::string_view line) {
  const auto open = line.find('(');
  const auto plus = open == std::string_view::npos ? open : line.find('+', open);
  if (plus == std::string_view::npos || plus == open + 1) return std::string(line);
  const std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !readable) return std::string(line);
  std::string out(line.substr(0, open + 1));
  out += readable.get();
  out += line.substr(plus);
  return out;
}

// Runs the installed hook for the failure; the unwinding that follows it is
// stopped here because these routes end the process themselves.
void report(std::optional<std::string> message, std::source_location where) noexcept {
  try {
    raise_panic(PanicInfo{std::move(message), where.file_name(),
                          static_cast<unsigned>(where.line()),
                          static_cast<unsigned>(where.column())});
  } catch (...) {
  }
}

[[noreturn]] void on_terminate() noexcept {
  // terminate again while reporting (the hook itself failed): end without a second report
  if (t_in_terminate) ::_exit(kPanicExitCode);
  t_in_terminate = true;
  bool already_reported = false;
  std::optional<std::string> message;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicUnwind&) {
      already_reported = true;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& text) {
      message = text;
    } catch (const char* text) {
      if (text != nullptr) message = text;
    } catch (...) {
    }
  }
  if (!already_reported) report(std::move(message), std::source_location::current());
  exit_process(kPanicExitCode);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "unknown";
  }
}

extern "C" void on_watchdog(int) {
  ::_exit(kPanicExitCode);
}

extern "C" void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const long self = ::syscall(SYS_gettid);
  long reporting = 0;
  if (!g_signal_thread.compare_exchange_strong(reporting, self)) {
    if (reporting == self) ::_exit(kPanicExitCode);
    for (;;) ::pause();
  }

  struct sigaction watchdog {};
  watchdog.sa_handler = on_watchdog;
  ::sigemptyset(&watchdog.sa_mask);
  ::sigaction(SIGALRM, &watchdog, nullptr);
  ::alarm(kWatchdogSeconds);

  try {
    // The faulting address only means something when the kernel raised the signal.
    const bool from_kernel = info != nullptr && info->si_code > 0 && sig != SIGABRT;
    std::string message = from_kernel ? fmt::format("fatal signal {} at address {}",
                                                    signal_name(sig), fmt::ptr(info->si_addr))
                                      : fmt::format("fatal signal {}", signal_name(sig));
    report(std::move(message), std::source_location::current());
  } catch (...) {
  }
  kill_child_groups();
  ::_exit(kPanicExitCode);
}

}  // namespace

std::span<const int> fault_signals() {
  return kFaultSignals;
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  if (count <= 0) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    out += fmt::format("#{} ", i - 1);
    out += symbols ? demangle_frame(symbols.get()[i]) : fmt::format("[{}]", frames[i]);
    out += '\n';
  }
  return out;
}

void enable_fatal_signal_stack() {
  if (t_signal_stack.memory) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  std::unique_ptr<char[]> memory(new (std::nothrow) char[kAltStackBytes]);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) == 0) t_signal_stack.memory = std::move(memory);
}

void install_fatal_handlers() {
  void* warm_up[1];
  ::backtrace(warm_up, 1);

  std::set_terminate(on_terminate);

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (const int sig : kFaultSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace velmar::platform::os

// Libraries start threads of their own with every signal blocked (Mesa's
// worker queues, GLib's worker). A fault signal that is blocked when the fault
// happens ends the process by the kernel's default, past the crash handler.
// The executable exports these two (it is linked with -rdynamic), so the
// libraries' calls come here: the fault signals are taken out of every set to
// block, and the rest goes to the kernel as the C library would send it (its
// two internal signals, cancellation and set*id, stay unblocked as well). A
// sanitizer's runtime has its own versions of both and is left alone.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELMAR_SANITIZER_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMAR_SANITIZER_RUNTIME 1
#endif

#ifndef VELMAR_SANITIZER_RUNTIME
namespace {

int set_signal_mask(int how, const sigset_t* set, sigset_t* old) {
  sigset_t kept;
  if (set != nullptr && how != SIG_UNBLOCK) {
    kept = *set;
    for (const int fault : velmar::platform::os::fault_signals()) sigdelset(&kept, fault);
    sigdelset(&kept, 32);  // the C library's cancellation signal
    sigdelset(&kept, 33);  // and its set*id broadcast
    set = &kept;
  }
  // The kernel's signal set is 64 bits.
  if (::syscall(SYS_rt_sigprocmask, how, set, old, 8) != 0) return errno;
  return 0;
}

}  // namespace

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return set_signal_mask(how, set, old);
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  if (const int error = set_signal_mask(how, set, old); error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
#endif
