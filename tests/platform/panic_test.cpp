/*
 * Tests the panic facility. panic builds a PanicInfo from its text and the caller's source
 * location, hands it to the installed hook, then throws a PanicUnwind that carries the same info.
 * set_panic_hook replaces the hook. take_panic_hook hands back the installed hook and puts the
 * default in its place, which lets a new hook chain to the old one. default_panic_hook writes one
 * "velmar: internal failure at file:line:column: message" line to stderr. guard_callback runs a
 * body and, per the death tests, ends the process with exit code 101 when the body panics or lets
 * any exception escape.
 */
#include "common/panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::platform {
namespace {

// Every test leaves the process with the default hook in place.
class Panic : public testing::Test {
 protected:
  // The test hooks capture locals by reference, and those locals are gone once the test ends, so a
  // hook left installed would let a later panic write into dead storage.
  void TearDown() override { set_panic_hook(default_panic_hook); }
};

TEST_F(Panic, HookReceivesMessageAndLocation) {
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });

  unsigned line = 0;
  try {
    // __LINE__ + 1 is the number of the next line, where panic is called, so the check below
    // requires the recorded line to be the call site rather than a line inside panic itself.
    line = __LINE__ + 1;
    panic(std::string("boom ") + std::to_string(42));
    FAIL() << "panic returned";
  } catch (const PanicUnwind& unwind) {
    // what() gives the same text as info().message, so a handler that only sees std::exception
    // still gets the message.
    EXPECT_STREQ(unwind.what(), "boom 42");
    EXPECT_EQ(unwind.info().message, "boom 42");
    EXPECT_EQ(unwind.info().line, line);
  }

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "boom 42");
  // Only the end of the path is compared because the file name from the source location may carry
  // a directory prefix that depends on how the build names the file.
  EXPECT_TRUE(std::string(seen[0].file).ends_with("panic_test.cpp")) << seen[0].file;
  EXPECT_EQ(seen[0].line, line);
  EXPECT_GT(seen[0].column, 0u);
}

TEST_F(Panic, ExplicitLocationIsPassedThrough) {
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
  // Capturing the location here gives exact file, line and column to compare, and shows that an
  // explicit argument replaces the caller's own location.
  const auto here = std::source_location::current();
  EXPECT_THROW(panic("at a place", here), PanicUnwind);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].file, here.file_name());
  EXPECT_EQ(seen[0].line, here.line());
  EXPECT_EQ(seen[0].column, here.column());
}

TEST_F(Panic, WithoutTextHasNoMessage) {
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
  try {
    panic_without_text();
    FAIL() << "panic_without_text returned";
  } catch (const PanicUnwind& unwind) {
    // With no text, what() falls back to the same "unknown panic payload" wording the default hook
    // prints, while message stays empty, so a hook can tell this case from an empty string.
    EXPECT_STREQ(unwind.what(), "unknown panic payload");
    EXPECT_FALSE(unwind.info().message.has_value());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].message.has_value());
  EXPECT_GT(seen[0].line, 0u);
}

TEST_F(Panic, EmptyTextIsStillText) {
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
  EXPECT_THROW(panic(""), PanicUnwind);
  ASSERT_EQ(seen.size(), 1u);
  // An empty string is kept as a present, empty message, unlike panic_without_text, which leaves
  // the message absent.
  EXPECT_EQ(seen[0].message, std::optional<std::string>(""));
}

TEST_F(Panic, TakenHookChainsInOrder) {
  std::vector<std::string> calls;
  set_panic_hook([&](const PanicInfo& info) { calls.push_back("first:" + *info.message); });

  // The wrapper below captures the taken hook by value, so it can call it after its own work,
  // which gives the recorded order "second:x" then "first:x".
  PanicHook previous = take_panic_hook();
  ASSERT_TRUE(previous);
  set_panic_hook([&, previous](const PanicInfo& info) {
    calls.push_back("second:" + *info.message);
    previous(info);
  });

  EXPECT_THROW(panic("x"), PanicUnwind);
  EXPECT_EQ(calls, (std::vector<std::string>{"second:x", "first:x"}));
}

TEST_F(Panic, TakingLeavesTheDefaultInPlace) {
  std::vector<std::string> calls;
  set_panic_hook([&](const PanicInfo&) { calls.push_back("custom"); });
  const PanicHook taken = take_panic_hook();

  // The taken hook is no longer installed: the default writes to stderr instead.
  testing::internal::CaptureStderr();
  EXPECT_THROW(panic("after take"), PanicUnwind);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(err.find("after take"), std::string::npos) << err;

  // A second take hands back the default, which still works.
  const PanicHook again = take_panic_hook();
  ASSERT_TRUE(again);
  testing::internal::CaptureStderr();
  // The aggregate order is message, file, line, column, so this prints "f.cpp:3:4: direct".
  again(PanicInfo{"direct", "f.cpp", 3, 4});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "velmar: internal failure at f.cpp:3:4: direct\n");

  // The taken hook still works after removal; calls holding only "custom" shows the earlier panic
  // did not reach it.
  taken(PanicInfo{"x", "f", 1, 1});
  EXPECT_EQ(calls, std::vector<std::string>{"custom"});
}

TEST_F(Panic, DefaultHookWritesOneLine) {
  testing::internal::CaptureStderr();
  default_panic_hook(PanicInfo{std::nullopt, "src/x.cpp", 12, 5});
  default_panic_hook(PanicInfo{"bad state", "src/y.cpp", 7, 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "velmar: internal failure at src/x.cpp:12:5: unknown panic payload\n"
            "velmar: internal failure at src/y.cpp:7:1: bad state\n");
}

TEST_F(Panic, GuardCallbackReturnsWhenTheBodyDoes) {
  int runs = 0;
  guard_callback([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

using PanicDeathTest = Panic;

TEST_F(PanicDeathTest, GuardCallbackEndsTheProcessOnPanic) {
  // The threadsafe style has gtest run the death statement in a freshly started copy of the test
  // binary instead of in a plain fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guard_callback([] { panic("boom in callback"); }), testing::ExitedWithCode(101),
              "velmar: internal failure at [^\n]*panic_test\\.cpp:[0-9]+:[0-9]+: boom in callback");
}

TEST_F(PanicDeathTest, GuardCallbackEndsTheProcessOnAnEscapedException) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guard_callback([] { throw std::runtime_error("disk on fire"); }),
              testing::ExitedWithCode(101),
              "velmar: internal failure at [^\n]*: unhandled exception: disk on fire");
}

TEST_F(PanicDeathTest, GuardCallbackEndsTheProcessOnANonStandardException) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guard_callback([] { throw 42; }), testing::ExitedWithCode(101),
              "velmar: internal failure at [^\n]*: unknown panic payload");
}

TEST_F(PanicDeathTest, EscapedExceptionGoesThroughTheInstalledHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The custom hook is installed inside the death statement, so only the dying child uses it. An
  // escaped std exception reaches the hook as the message "unhandled exception: " followed by
  // what().
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo& info) {
          std::fprintf(stderr, "custom hook saw [%s]\n", info.message.value_or("-").c_str());
        });
        guard_callback([] { throw std::logic_error("oops"); });
      },
      testing::ExitedWithCode(101), "custom hook saw \\[unhandled exception: oops\\]");
}

TEST_F(PanicDeathTest, ExitProcessFlushesAndUsesTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fully buffered stderr keeps "buffered line" in memory, so it shows up in the child's output
  // only if exit_process flushes stdio before ending. Exit code 7 shows the argument is passed
  // through.
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("buffered line", stderr);
        exit_process(7);
      },
      testing::ExitedWithCode(7), "buffered line");
}

}  // namespace
}  // namespace velmar::platform
