/*
 * Starts threads in two ways: a detached one whose body runs under guard_callback, panicking if
 * the thread cannot be created, and one with a chosen stack size that the caller blocks on until
 * it finishes.
 */
#include "platform/os/thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "common/panic.h"
#include "platform/os/fatal_signals.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  enable_fatal_signal_stack();
  start->body();
  return nullptr;
}

}  // namespace

void spawn_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread([body = std::move(body)]() mutable {
      enable_fatal_signal_stack();
      guard_callback([&body] { body(); });
    }).detach();
  } catch (const std::system_error& error) {
    panic(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name,
                                      std::function<void()> body) {
  // Lives on the caller's stack; this is valid only because pthread_join below waits for the
  // thread before it goes out of scope.
  ThreadStart start{std::move(body), std::string(name)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(Error(rc, "start a thread"));
  }
  // If setting the stack size fails, creation is skipped and rc carries that error; attr is
  // destroyed on both paths.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error(rc, "start a thread"));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace velmar::platform::os
