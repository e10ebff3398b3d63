// The pool that runs the commands' blocking jobs.
#include "common/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace velmar {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; waiting gives up after a generous real-time limit so a
// pool that runs jobs one after another fails the test instead of hanging it.
class Gate {
 public:
  // expected is the number of arrivals that must all be present at the same time.
  explicit Gate(int expected) : expected_(expected) {}
  // True when all expected arrivals came.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    // The caller counts itself before waiting, so all expected jobs must be running at once. A
    // pool that ran them in turn would hit the 10 s limit and get false.
    return all_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }
  // Lets the test thread wait for the jobs without adding an arrival of its own.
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

// Polls every 5 ms up to 2000 times, about 10 s, then checks once more.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Where every worker can be started, no job is ever refused.
void spawn_on(BlockingPool& pool, std::function<void()> job) {
  // A refusal fails the test instead of silently dropping the job.
  pool.spawn(std::move(job),
             [](const std::string& reason) { ADD_FAILURE() << "refused: " << reason; });
}

// The second job releases the first. If both shared one worker in order, the first would wait the
// full 10 s and report false.
TEST(BlockingPool, BlockedJobDoesNotHoldUpTheNext) {
  BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> first;
  spawn_on(pool,
           [&, released] { first.set_value(released.wait_for(10s) == std::future_status::ready); });
  spawn_on(pool, [&] { release.set_value(); });
  EXPECT_TRUE(first.get_future().get()) << "the second job ran while the first was blocked";
}

TEST(BlockingPool, GrowsUntilEveryBlockedJobHasAWorker) {
  // With a one-hour idle limit no worker leaves during the test. The together gate of 6 passes
  // only with six jobs running at once, so workers must reach 6.
  BlockingPool pool(std::chrono::hours(1));
  constexpr int kJobs = 6;
  Gate together(kJobs);
  // hold expects one more arrival than there are jobs, so the jobs stay running until the test
  // thread arrives.
  Gate hold(kJobs + 1);
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    spawn_on(pool, [&] {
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
  // A 20 ms idle limit lets all three workers end; the later spawn must start a fresh one.
  BlockingPool pool(20ms);
  Gate together(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    spawn_on(pool, [&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; })) << pool.workers() << " left";

  std::promise<void> ran;
  spawn_on(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// The inner job needs a worker of its own while the outer one blocks waiting for it.
TEST(BlockingPool, JobWaitingForAJobItSpawnedDoesNotDeadlock) {
  BlockingPool pool;
  std::promise<bool> outer;
  spawn_on(pool, [&] {
    std::promise<void> inner;
    auto inner_done = inner.get_future();
    spawn_on(pool, [&] { inner.set_value(); });
    outer.set_value(inner_done.wait_for(10s) == std::future_status::ready);
  });
  EXPECT_TRUE(outer.get_future().get());
}

TEST(BlockingPool, DestructorWaitsForRunningAndQueuedJobs) {
  std::atomic<int> finished{0};
  {
    // Five 100 ms jobs are still running or queued when the pool leaves scope. finished being 5
    // shows destruction waited for them.
    auto pool = std::make_unique<BlockingPool>();
    for (int i = 0; i < 5; ++i) {
      spawn_on(*pool, [&] {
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
  spawn_on(*pool, [&, released] {
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  std::atomic<bool> destroyed{false};
  // Destruction runs on another thread so the test can watch it block. release must be set before
  // the join, or both threads would wait forever.
  std::thread destroyer([&] {
    pool.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms the destructor must still be waiting on the blocked job.
  const bool destroyed_early = destroyed;
  release.set_value();
  destroyer.join();
  EXPECT_FALSE(destroyed_early);
  EXPECT_TRUE(finished);
}

// Starts real threads and counts them; while `failing` is set every start
// fails as a full task table does.
class CountingStarter {
 public:
  BlockingPool::ThreadStarter starter() {
    // While failing is set, the starter returns the reason text and starts nothing. Otherwise it
    // counts the start and runs the body on a detached thread.
    return [this](std::function<void()> body) -> std::expected<void, std::string> {
      if (failing) return std::unexpected(std::string("Resource temporarily unavailable"));
      ++started;
      std::thread(std::move(body)).detach();
      return {};
    };
  }
  std::atomic<int> started{0};
  std::atomic<bool> failing{false};
};

TEST(BlockingPool, HoldsAtMostItsBoundAndQueuedJobsRunAsWorkersFree) {
  CountingStarter threads;
  // The bound is 3, so only three of the eight jobs run at once. The rest must run later on the
  // same three threads, and started stays 3.
  BlockingPool pool(std::chrono::hours(1), 3, threads.starter());
  constexpr int kJobs = 8;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    spawn_on(pool, [&, released] {
      const int now = ++running;
      int seen = most;
      // compare_exchange_weak reloads seen on failure; the loop ends once most is at least now, so
      // most keeps the peak.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      released.wait_for(10s);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.workers(), 3u);
  EXPECT_EQ(threads.started, 3);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == kJobs; }));
  EXPECT_EQ(most, 3);
  EXPECT_EQ(threads.started, 3);
}

// Each job is spawned only after the previous worker goes idle. All five run on one thread, which
// the starter started once.
TEST(BlockingPool, AnIdleWorkerTakesTheNextJob) {
  CountingStarter threads;
  BlockingPool pool(std::chrono::hours(1), BlockingPool::kDefaultMaxWorkers, threads.starter());
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> ran;
    spawn_on(pool, [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    ran_on.insert(id.get());
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }));
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(threads.started, 1);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(BlockingPool, AWorkerThatCannotStartRefusesItsJobWithTheReason) {
  CountingStarter threads;
  BlockingPool pool(std::chrono::hours(1), BlockingPool::kDefaultMaxWorkers, threads.starter());
  threads.failing = true;
  std::atomic<bool> ran{false};
  std::string reason;
  std::thread::id refused_on;
  pool.spawn([&] { ran = true; },
             [&](const std::string& why) {
               reason = why;
               refused_on = std::this_thread::get_id();
             });
  // The refusal carries the starter's reason and happens on the spawning thread, before spawn
  // returns. The job is dropped and never runs.
  EXPECT_EQ(reason, "Resource temporarily unavailable");
  EXPECT_EQ(refused_on, std::this_thread::get_id());
  EXPECT_EQ(pool.workers(), 0u);

  // Once threads can be had again the pool works as before; the refused job
  // never runs.
  threads.failing = false;
  std::promise<void> later;
  spawn_on(pool, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// Both workers are busy when starting a third fails. The job is not refused; it waits for one of
// the two, and started stays 2.
TEST(BlockingPool, AJobWhoseThreadCannotStartWaitsForALiveWorker) {
  CountingStarter threads;
  BlockingPool pool(std::chrono::hours(1), BlockingPool::kDefaultMaxWorkers, threads.starter());
  std::promise<void> release;
  auto released = release.get_future().share();
  Gate both(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    spawn_on(pool, [&, released] {
      both.arrive_and_wait();
      released.wait_for(10s);
      ++done;
    });
  }
  ASSERT_TRUE(both.wait_until_all_arrived());
  threads.failing = true;
  std::promise<void> ran;
  spawn_on(pool, [&] { ran.set_value(); });
  EXPECT_EQ(pool.workers(), 2u);
  release.set_value();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(threads.started, 2);
}

// As a task table that is full once the process has a few threads.
TEST(BlockingPool, AStarterThatFailsAfterAFewThreadsStillRunsEveryJob) {
  // Only three threads can ever start, yet all 500 jobs queue behind the three workers and finish.
  constexpr int kThreads = 3;
  constexpr int kJobs = 500;
  std::atomic<int> started{0};
  BlockingPool pool(std::chrono::hours(1), BlockingPool::kDefaultMaxWorkers,
                    [&](std::function<void()> body) -> std::expected<void, std::string> {
                      if (started == kThreads) {
                        return std::unexpected(std::string("Resource temporarily unavailable"));
                      }
                      ++started;
                      std::thread(std::move(body)).detach();
                      return {};
                    });
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    spawn_on(pool, [&, released] {
      released.wait_for(10s);
      ++done;
    });
  }
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kThreads));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == kJobs; })) << done << " of " << kJobs;
  EXPECT_EQ(started, kThreads);
}

// One worker is busy when starts begin to fail, so the three jobs queue instead of being refused.
// Once starts work again, the gate of 3 passes only if three run at once. That takes the freed
// first worker plus two new ones, so started ends at 3.
TEST(BlockingPool, GrowsAgainOnceThreadsCanBeHad) {
  CountingStarter threads;
  BlockingPool pool(std::chrono::hours(1), BlockingPool::kDefaultMaxWorkers, threads.starter());
  std::promise<void> release_first;
  auto first_released = release_first.get_future().share();
  spawn_on(pool, [first_released] { first_released.wait_for(10s); });
  threads.failing = true;
  std::promise<void> release_rest;
  auto rest_released = release_rest.get_future().share();
  Gate together(3);
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i) {
    spawn_on(pool, [&, rest_released] {
      if (together.arrive_and_wait()) ++met;
      rest_released.wait_for(10s);
    });
  }
  EXPECT_EQ(threads.started, 1);
  threads.failing = false;
  release_first.set_value();
  // The three queued jobs only meet if the pool started workers for them.
  EXPECT_TRUE(together.wait_until_all_arrived());
  release_rest.set_value();
  EXPECT_TRUE(eventually([&] { return met == 3; }));
  EXPECT_EQ(threads.started, 3);
}

TEST(BlockingPool, KeptWorkersStayAndTakeJobsWhenNoThreadCanStart) {
  CountingStarter threads;
  // The last argument keeps one worker. After the 20 ms idle limit the pool shrinks to 1, not 0,
  // and that worker takes a job even when no thread can start.
  BlockingPool pool(20ms, BlockingPool::kDefaultMaxWorkers, threads.starter(), 1);
  Gate together(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    spawn_on(pool, [&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  ASSERT_TRUE(eventually([&] { return pool.workers() == 1; })) << pool.workers() << " left";
  std::this_thread::sleep_for(100ms);  // several idle limits
  EXPECT_EQ(pool.workers(), 1u);
  threads.failing = true;
  std::promise<void> ran;
  spawn_on(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, ABurstBeyondTheBoundDrains) {
  CountingStarter threads;
  // With a bound of 2, a burst of 500 quick jobs must all finish on at most two started threads.
  BlockingPool pool(std::chrono::hours(1), 2, threads.starter());
  constexpr int kJobs = 500;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) spawn_on(pool, [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == kJobs; })) << done << " of " << kJobs;
  EXPECT_LE(threads.started, 2);
  EXPECT_LE(pool.workers(), 2u);
}

}  // namespace
}  // namespace velmar
