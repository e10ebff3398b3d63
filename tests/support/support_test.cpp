/*
 * Checks the test helpers themselves. FakeClock must advance at once on sleep, including under
 * concurrent sleepers, and ScopedEnv must restore each variable to its prior set, empty or unset
 * state. TempDir must give distinct, empty directories that vanish with their contents, and
 * whole_lines must reject every way interleaved writers can spoil a line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/os/env.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/whole_lines.h"

namespace {

using namespace std::chrono_literals;
using velmar::platform::os::env_raw;
using velmar::testing::FakeClock;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;
using velmar::testing::whole_lines;

// sleep_for both moves time and counts as a sleep, while advance only moves time. A negative sleep
// is still counted but leaves time where it was.
TEST(FakeClock, SleepAdvancesTimeAtOnceAndAdvanceIsNotASleep) {
  FakeClock clock;
  const auto start = clock.now();
  clock.sleep_for(1h);
  EXPECT_EQ(clock.now() - start, 1h);
  clock.advance(250ms);
  EXPECT_EQ(clock.now() - start, 1h + 250ms);
  EXPECT_EQ(clock.elapsed(), 1h + 250ms);
  EXPECT_EQ(clock.sleep_count(), 1u);
  EXPECT_EQ(clock.total_slept(), 1h);
  clock.sleep_for(-5ms);
  EXPECT_EQ(clock.now() - start, 1h + 250ms);
  EXPECT_EQ(clock.sleep_count(), 2u);
}

// Eight threads each sleep 1000 times for 3ms, so time must end exactly 24 s later. Each thread
// sees at least 3ms pass per sleep, because the other threads only ever add time.
TEST(FakeClock, ConcurrentSleepsAllCount) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&clock] {
      auto last = clock.now();
      for (int i = 0; i < 1000; ++i) {
        clock.sleep_for(3ms);
        const auto now = clock.now();
        EXPECT_GE(now, last + 3ms);
        last = now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.now() - start, 8 * 1000 * 3ms);
  EXPECT_EQ(clock.sleep_count(), 8000u);
}

TEST(ScopedEnv, RestoresSetEmptyAndUnsetVariables) {
  const char* kSet = "VELMAR_TEST_SUPPORT_SET";
  const char* kEmpty = "VELMAR_TEST_SUPPORT_EMPTY";
  const char* kUnset = "VELMAR_TEST_SUPPORT_UNSET";
  velmar::platform::os::set_env(kSet, "original");
  velmar::platform::os::set_env(kEmpty, "");
  velmar::platform::os::unset_env(kUnset);
  {
    // Saved in order: kSet as "original", kEmpty as "", kUnset as unset, kUnset as "new", then
    // kSet as unset. Restoring in reverse leaves kSet at "original" and kUnset unset.
    ScopedEnv env{{kSet, std::nullopt}, {kEmpty, "filled"}};
    env.set(kUnset, "new");
    env.set(kUnset, "newer");  // touched twice: still restored to unset
    env.set(kSet, "");
    EXPECT_EQ(env_raw(kSet), "");
    EXPECT_EQ(env_raw(kEmpty), "filled");
    EXPECT_EQ(env_raw(kUnset), "newer");
  }
  EXPECT_EQ(env_raw(kSet), "original");
  EXPECT_EQ(env_raw(kEmpty), "");
  EXPECT_EQ(env_raw(kUnset), std::nullopt);
  // These variables were set outside any ScopedEnv, so the test removes them itself.
  velmar::platform::os::unset_env(kSet);
  velmar::platform::os::unset_env(kEmpty);
}

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    // write creates the missing x/y folders and returns the full path of the file.
    const auto file = a.write("x/y/z.txt", "bytes\n");
    EXPECT_EQ(file, a / "x/y/z.txt");
    EXPECT_EQ(velmar::testing::read_file(file), "bytes\n");
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The check must fail on each way a writer can spoil another's line.
TEST(WholeLines, PassesOnlyOnTheRightNumberOfWholeLinesOfOneCharacter) {
  // Three lines each made of one repeated character pass, and empty content passes when zero lines
  // are expected.
  EXPECT_TRUE(whole_lines("aaa\nbbb\naaa\n", 3, 3));
  EXPECT_TRUE(whole_lines("", 3, 0));
  const struct {
    const char* content;
    const char* why;
  } spoilt[] = {
      {"aaa\nbbb\naab\n", "two writers inside one line"},
      {"aaa\nbb\nbaaa\n", "a line cut short"},
      {"aaa\nbbb\naaa", "no final line feed"},
      {"aaa\nbbb\n", "a line missing"},
      {"aaa\nbbb\naaa\nbbb\n", "a line too many"},
  };
  for (const auto& c : spoilt) EXPECT_FALSE(whole_lines(c.content, 3, 3)) << c.why;
}

}  // namespace
