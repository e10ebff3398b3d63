/*
 * Tests run_on_thread_with_stack, which runs a body on a new thread with the requested stack size
 * and name. It joins that thread before returning and reports a failure to create the thread as an
 * error, without running the body. The body reads its own stack size and name through the glibc
 * pthread extensions.
 */
#include "platform/os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <thread>

namespace velmar::platform::os {
namespace {

TEST(RunOnThreadWithStack, RunsTheBodyOnAnotherThreadAndWaits) {
  const auto caller = std::this_thread::get_id();
  std::thread::id body_thread;
  std::size_t stack_size = 0;
  // 8 MiB is requested. pthread_getattr_np reports the running thread's real stack, which may be
  // larger than asked, so the check below uses GE.
  const auto result = run_on_thread_with_stack(8 * 1024 * 1024, "ctx", [&] {
    body_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  // The values are set by the time the call returns: it joined the thread.
  EXPECT_NE(body_thread, std::thread::id());
  EXPECT_NE(body_thread, caller);
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
}

TEST(RunOnThreadWithStack, LongNamesAreCutToFifteenBytes) {
  char name[32] = {};
  // Linux keeps thread names to 16 bytes including the terminator, so "context-builder-thread" is
  // expected to become its first 15 characters, "context-builder". The 32-byte buffer is larger
  // than any name that can be returned.
  const auto result = run_on_thread_with_stack(1024 * 1024, "context-builder-thread", [&] {
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(std::string(name), "context-builder");
}

TEST(RunOnThreadWithStack, ImpossibleStackSizeIsAnErrorAndTheBodyDoesNotRun) {
  bool ran = false;
  // A one-byte stack is below the system's minimum, so creating the thread fails. The error must
  // contain "os error", and ran stays false.
  const auto result = run_on_thread_with_stack(1, "tiny", [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("os error"), std::string::npos) << result.error();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmar::platform::os
