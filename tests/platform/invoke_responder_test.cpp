/*
 * Tests InvokeResponder as a shared one-shot answer. The first resolve or reject reaches the
 * Deliver callback and later answers are ignored. Copies share that one answer, and the last copy
 * going unanswered rejects with a fixed text. Threaded rounds race answers and drops across eight
 * copies, and the text-result tests cover begin_text, append_text and end_text, both as one JSON
 * answer and when streamed into a TextSink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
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

  // The returned callback captures this and locks the mutex, since a drop may deliver from a
  // worker thread; each Deliveries must outlive its responders, so it is declared before them.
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
  // std::optional lets the test end each responder at a chosen moment: dropping the original while
  // the copy lives delivers nothing.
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
    // The moved-from original is destroyed at the scope's end and must not count as an unanswered
    // last copy.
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
      // This callback uses atomics instead of Deliveries because any worker may deliver; the latch
      // releases all eight threads at once so their answers really race.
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
      // r still holds a copy here, so answered can only come from a thread's answer, not from a
      // drop.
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
          // r is destroyed at the end of this block, possibly before the workers start, so the
          // last copy dies on a worker thread; the optional and the mutable lambda let each thread
          // drop its copy itself.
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

// What a text result's sink was given.
struct SinkLog {
  std::vector<std::string> events;
};

class LoggingSink final : public TextSink {
 public:
  // Records the opening fields and key, each piece, and the end or failure into the shared log,
  // which must outlive the sink.
  LoggingSink(SinkLog& log, std::string fields, std::string key) : log_(log) {
    log_.events.push_back("open " + fields + " " + key);
  }
  void append(std::string_view piece) override {
    log_.events.push_back("piece " + std::string(piece));
  }
  void end() override { log_.events.push_back("end"); }
  void fail(std::string error) override { log_.events.push_back("fail " + error); }

 private:
  SinkLog& log_;
};

InvokeResponder::OpenText opener(SinkLog& log) {
  return [&log](std::string fields, std::string key) {
    return std::make_unique<LoggingSink>(log, std::move(fields), std::move(key));
  };
}

// Without a sink of its own, a text result is answered as its JSON text:
// the fields in their order, the text last, escaped as JSON does.
TEST(InvokeResponder, ATextResultWithoutASinkIsItsJsonText) {
  Deliveries d;
  {
    InvokeResponder r(d.sink());
    // Without an opener the text is built into one answer: the fields object gets key as its last
    // member, holding the pieces joined and JSON-escaped, so the quote becomes \" and the newline
    // \n while non-ASCII bytes pass unchanged.
    r.begin_text(R"({"status":200})", "body");
    r.append_text("caf\xC3\xA9 \"");
    r.append_text("\n\xE2\x82\xAC");
    EXPECT_FALSE(r.answered());
    r.end_text();
    r.reject("too late");
  }
  EXPECT_EQ(d.seen, (std::vector<Delivery>{
                        {true, "{\"status\":200,\"body\":\"caf\xC3\xA9 \\\"\\n\xE2\x82\xAC\"}"}}));
}

// Table: how a text result ends decides what its sink hears; nothing goes to
// the plain answer, and nothing reaches the sink after its end.
TEST(InvokeResponder, ATextResultGoesToItsSinkAndEndsOnce) {
  struct Case {
    std::string name;
    std::function<void(InvokeResponder&)> finish;
    std::string last;
  };
  // With a sink, end_text gives end, reject gives fail with its text, and dropping the unanswered
  // responder gives fail with the drop text.
  const std::vector<Case> cases = {
      {"ended", [](InvokeResponder& r) { r.end_text(); }, "end"},
      {"rejected", [](InvokeResponder& r) { r.reject("backend read failed: reset"); },
       "fail backend read failed: reset"},
      {"dropped", [](InvokeResponder&) {}, "fail command dropped without an answer"},
  };
  for (const auto& c : cases) {
    Deliveries d;
    SinkLog log;
    {
      InvokeResponder r(d.sink(), opener(log));
      r.begin_text(R"({"status":200})", "body");
      r.append_text("one");
      r.append_text("two");
      c.finish(r);
      // In the dropped case the responder is still unanswered here; in the other two cases the
      // late calls check that nothing reaches the sink after its end.
      if (r.answered()) {
        r.append_text("late");
        r.end_text();
        r.reject("later");
      }
    }
    EXPECT_TRUE(d.seen.empty()) << c.name;
    EXPECT_EQ(log.events, (std::vector<std::string>{R"(open {"status":200} body)", "piece one",
                                                    "piece two", c.last}))
        << c.name;
  }
}

}  // namespace
}  // namespace velmar::platform
