// The pool that runs the commands' blocking jobs.
#include "common/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velmar {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; waiting gives up after a generous real-time limit so a
// pool that runs jobs one after another fails the test instead of hanging it.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  // True when all expected arrivals came.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }
  bool wait_until_all_arrived() {
    std::unique_lock lock(mutex_);
    return all_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
  const int expected_;
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(BlockingPool, BlockedJobDoesNotHoldUpTheNext) {
  BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> first;
  pool.spawn(
      [&, released] { first.set_value(released.wait_for(10s) == std::future_status::ready); });
  pool.spawn([&] { release.set_value(); });
  EXPECT_TRUE(first.get_future().get()) << "the second job ran while the first was blocked";
}

TEST(BlockingPool, GrowsUntilEveryBlockedJobHasAWorker) {
  BlockingPool pool(std::chrono::hours(1));
  constexpr int kJobs = 6;
  Gate together(kJobs);
  Gate hold(kJobs + 1);
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.spawn([&] {
      if (together.arrive_and_wait()) ++met;
      hold.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(together.wait_until_all_arrived());
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kJobs));
  hold.arrive_and_wait();
  ASSERT_TRUE(eventually([&] { return done == kJobs; }));
  EXPECT_EQ(met, kJobs);
  // With an hour's idle limit nobody has left.
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, IdleWorkersEndAfterTheIdleTimeoutAndThePoolStillWorks) {
  BlockingPool pool(20ms);
  Gate together(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; })) << pool.workers() << " left";

  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, JobWaitingForAJobItSpawnedDoesNotDeadlock) {
  BlockingPool pool;
  std::promise<bool> outer;
  pool.spawn([&] {
    std::promise<void> inner;
    auto inner_done = inner.get_future();
    pool.spawn([&] { inner.set_value(); });
    outer.set_value(inner_done.wait_for(10s) == std::future_status::ready);
  });
  EXPECT_TRUE(outer.get_future().get());
}

TEST(BlockingPool, DestructorWaitsForRunningAndQueuedJobs) {
  std::atomic<int> finished{0};
  {
    auto pool = std::make_unique<BlockingPool>();
    for (int i = 0; i < 5; ++i) {
      pool->spawn([&] {
        std::this_thread::sleep_for(100ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 5);
}

TEST(BlockingPool, DestructorWaitsForAJobBlockedOnSomethingElse) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto pool = std::make_unique<BlockingPool>();
  std::promise<void> started;
  pool->spawn([&, released] {
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    pool.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  const bool destroyed_early = destroyed;
  release.set_value();
  destroyer.join();
  EXPECT_FALSE(destroyed_early);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velmar
