#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"

namespace velmar::platform {
namespace {

struct Delivery {
  bool ok;
  std::string text;
  bool operator==(const Delivery&) const = default;
};

struct Deliveries {
  std::mutex mutex;
  std::vector<Delivery> seen;

  InvokeResponder::Deliver sink() {
    return [this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      seen.push_back({ok, std::move(text)});
    };
  }
};

TEST(InvokeResponder, ResolveDeliversOnceAndLaterAnswersAreIgnored) {
  Deliveries d;
  {
    InvokeResponder r(d.sink());
    EXPECT_FALSE(r.answered());
    r.resolve(R"({"a":1})");
    EXPECT_TRUE(r.answered());
    r.reject("too late");
    r.resolve("2");
  }
  EXPECT_EQ(d.seen, (std::vector<Delivery>{{true, R"({"a":1})"}}));
}

TEST(InvokeResponder, RejectDeliversTheErrorText) {
  Deliveries d;
  {
    InvokeResponder r(d.sink());
    r.reject("backend unreachable");
    r.resolve("null");
  }
  EXPECT_EQ(d.seen, (std::vector<Delivery>{{false, "backend unreachable"}}));
}

TEST(InvokeResponder, CopiesShareTheAnswer) {
  Deliveries d;
  {
    InvokeResponder original(d.sink());
    InvokeResponder copy = original;
    copy.resolve("true");
    EXPECT_TRUE(original.answered());
    original.reject("ignored");
  }
  EXPECT_EQ(d.seen, (std::vector<Delivery>{{true, "true"}}));
}

TEST(InvokeResponder, LastCopyDroppedWithoutAnAnswerRejects) {
  Deliveries d;
  std::optional<InvokeResponder> original(std::in_place, d.sink());
  std::optional<InvokeResponder> copy(*original);
  original.reset();
  EXPECT_TRUE(d.seen.empty()) << "rejected while a copy was still alive";
  EXPECT_FALSE(copy->answered());
  copy.reset();
  EXPECT_EQ(d.seen, (std::vector<Delivery>{{false, "command dropped without an answer"}}));
}

TEST(InvokeResponder, MovedFromCopyDoesNotRejectEarly) {
  Deliveries d;
  {
    InvokeResponder original(d.sink());
    InvokeResponder moved = std::move(original);
    moved.resolve("1");
  }
  EXPECT_EQ(d.seen, (std::vector<Delivery>{{true, "1"}}));
}

TEST(InvokeResponder, RacingAnswersDeliverExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> delivered{0};
    std::atomic<int> resolved{0};
    {
      InvokeResponder r([&](bool ok, std::string) {
        delivered.fetch_add(1);
        if (ok) resolved.fetch_add(1);
      });
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // Each thread holds a copy; half resolve, half reject.
        threads.emplace_back([copy = r, t, &start] {
          start.arrive_and_wait();
          if (t % 2 == 0) {
            copy.resolve(std::to_string(t));
          } else {
            copy.reject("error " + std::to_string(t));
          }
        });
      }
      for (auto& th : threads) th.join();
      ASSERT_TRUE(r.answered());
    }
    ASSERT_EQ(delivered.load(), 1) << "round " << round;
    ASSERT_LE(resolved.load(), 1);
  }
}

TEST(InvokeResponder, CopiesDroppedOnManyThreadsRejectOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Deliveries d;
    {
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      {
        InvokeResponder r(d.sink());
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([copy = std::optional<InvokeResponder>(r), &start]() mutable {
            start.arrive_and_wait();
            copy.reset();
          });
        }
      }
      for (auto& th : threads) th.join();
    }
    ASSERT_EQ(d.seen, (std::vector<Delivery>{{false, "command dropped without an answer"}}))
        << "round " << round;
  }
}

}  // namespace
}  // namespace velmar::platform
