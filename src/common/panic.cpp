/*
 * Keeps one process-wide panic hook and the exit path that every internal failure ends on. The
 * hook lives in a shared pointer behind a mutex: `set_panic_hook` and `take_panic_hook` swap it,
 * and `raise_panic` copies it under the lock, calls it, then throws `PanicUnwind`. `panic` and
 * `panic_without_text` only build a `PanicInfo` from the caller's source location. At a boundary,
 * `guard_callback` turns any escape into `exit_process`, which runs the atomic exit hook, flushes
 * both standard streams and ends at once.
 */
#include "common/panic.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace velmar {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<PanicHook>& current_hook() {
  // A function-local static, so the default hook is in place from the first use, and its
  // initialisation is thread-safe.
  static std::shared_ptr<PanicHook> hook = std::make_shared<PanicHook>(default_panic_hook);
  return hook;
}

PanicInfo info_from(std::optional<std::string> message, const std::source_location& loc) {
  return PanicInfo{std::move(message), loc.file_name(), static_cast<unsigned>(loc.line()),
                   static_cast<unsigned>(loc.column())};
}

}  // namespace

PanicUnwind::PanicUnwind(PanicInfo info)
    : std::runtime_error(info.message.value_or("unknown panic payload")), info_(std::move(info)) {}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  // The old pointer is copied before it is replaced, so the function handed back survives even if
  // another thread still holds it.
  auto taken = current_hook();
  current_hook() = std::make_shared<PanicHook>(default_panic_hook);
  return *taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  current_hook() = std::make_shared<PanicHook>(std::move(hook));
}

void default_panic_hook(const PanicInfo& info) {
  const std::string line =
      fmt::format("velmar: internal failure at {}:{}:{}: {}\n", info.file, info.line, info.column,
                  info.message.value_or("unknown panic payload"));
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void raise_panic(PanicInfo info) {
  std::shared_ptr<PanicHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    // Only the pointer is copied under the lock, and the hook runs after the lock is released, so
    // a hook that sets or takes the hook does not deadlock on this non-recursive mutex.
    hook = current_hook();
  }
  // A hook set to an empty function is skipped, but the unwind still happens.
  if (hook && *hook) (*hook)(info);
  throw PanicUnwind(std::move(info));
}

void panic(std::string message, std::source_location location) {
  raise_panic(info_from(std::move(message), location));
}

void panic_without_text(std::source_location location) {
  raise_panic(info_from(std::nullopt, location));
}

namespace {
std::atomic<void (*)() noexcept> g_exit_hook{nullptr};
}  // namespace

void set_exit_hook(void (*hook)() noexcept) {
  g_exit_hook.store(hook);
}

void exit_process(int code) {
  if (const auto hook = g_exit_hook.load()) hook();
  std::fflush(stdout);
  std::fflush(stderr);
  // `_Exit` skips atexit handlers and static destructors, which is why the streams are flushed by
  // hand first.
  std::_Exit(code);
}

void guard_callback(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const PanicUnwind&) {
    // The hook already reported this failure when it was raised, so only the exit is left.
    exit_process(kPanicExitCode);
  } catch (const std::exception& e) {
    try {
      // `panic` reports through the hook and then throws; that throw is swallowed so the exit
      // below still runs.
      panic(fmt::format("unhandled exception: {}", e.what()));
    } catch (...) {
    }
    exit_process(kPanicExitCode);
  } catch (...) {
    try {
      panic_without_text();
    } catch (...) {
    }
    exit_process(kPanicExitCode);
  }
}

}  // namespace velmar
