// get_backend_info, its wait on the connection record, and backend_request.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "commands/commands.h"
#include "common/blocking_pool.h"
#include "support/fake_clock.h"
#include "support/http_request.h"

namespace velmar::commands::testing {
namespace {

using ::testing::StartsWith;
using velmar::testing::FakeClock;

// The expected JSON texts are compared as whole strings, so key order matters: host, port, token,
// then pid. The pid key appears only when the record has one.
const backend::BackendInfo kInfo{"127.0.0.1", 8765, "tok", std::nullopt};
const backend::BackendInfo kInfoWithPid{"127.0.0.1", 8765, "tok", 4321};
constexpr const char* kInfoText = R"({"host":"127.0.0.1","port":8765,"token":"tok"})";
constexpr const char* kInfoWithPidText =
    R"({"host":"127.0.0.1","port":8765,"token":"tok","pid":4321})";

// Simulated time whose sleeps run actions scheduled at given instants, in the middle of a sleep.
// With `wakes`, a sleep that may be woken ends at the action that woke it.
class ScheduledClock final : public time::Clock {
 public:
  // With wakes false, sleep_unless_woken ignores the Wakeup and every pause runs its full length.
  explicit ScheduledClock(bool wakes = false) : wakes_(wakes) {}
  // Time moves only inside sleep; now is a fixed start plus the simulated elapsed time.
  time_point now() override { return start_ + elapsed_; }
  void sleep_for(std::chrono::milliseconds duration) override { sleep(duration, nullptr, 0); }
  void sleep_unless_woken(std::chrono::milliseconds duration, time::Wakeup& wakeup,
                          std::uint64_t seen) override {
    sleep(duration, wakes_ ? &wakeup : nullptr, seen);
  }
  // The multimap keeps actions ordered by instant and allows several at one instant; these run in
  // the order they were added.
  void at(std::chrono::milliseconds when, std::function<void()> action) {
    actions_.emplace(when, std::move(action));
  }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  int sleeps() const { return sleeps_; }

 private:
  // Every call counts as one sleep, even one that returns at once. If the generation already
  // differs from seen, the sleep returns without moving time. Otherwise it runs each action due by
  // the end of the pause, moving time to that action's instant. If the generation changes after an
  // action, time stops there. Example: a pause from 900 ms lasting 150 ms, with a record stored at
  // 1000, stops at 1000 instead of 1050.
  void sleep(std::chrono::milliseconds duration, const time::Wakeup* wakeup, std::uint64_t seen) {
    ++sleeps_;
    // The end is fixed before any action runs, so actions never lengthen the pause.
    const auto end = elapsed_ + duration;
    if (wakeup != nullptr && wakeup->generation() != seen) return;
    while (!actions_.empty() && actions_.begin()->first <= end) {
      // The max keeps time from going back when an action was scheduled for an instant already
      // passed.
      elapsed_ = std::max(elapsed_, actions_.begin()->first);
      auto action = std::move(actions_.begin()->second);
      // Each action is erased before it runs, so it runs once even if the sleep returns right
      // after it.
      actions_.erase(actions_.begin());
      action();
      if (wakeup != nullptr && wakeup->generation() != seen) return;
    }
    elapsed_ = end;
  }

  const bool wakes_;
  const time_point start_{std::chrono::hours(1000)};
  std::chrono::milliseconds elapsed_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> actions_;
  int sleeps_ = 0;
};

// Every sleep blocks until the test releases the clock, so the test can see
// how many waits are under way at the same time.
class HoldClock final : public time::Clock {
 public:
  // now is locked because sleepers on other threads advance now_.
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Each sleeper shows itself to wait_for_sleepers, then blocks until release. Time moves only
  // afterwards. release is one-way, so every later sleep returns at once.
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --sleeping_;
    now_ += duration;
  }
  // Returns false after 30 real seconds, so a missing sleeper fails the test instead of hanging
  // it.
  bool wait_for_sleepers(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return sleeping_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1000)};
  int sleeping_ = 0;
  bool released_ = false;
};

// Folds success and failure into one string, so either can be checked with a single comparison.
std::string text_of(const CommandResult& result) {
  return result ? encode_result(*result) : "error: " + result.error();
}

using GetBackendInfo = CommandsTest;

TEST_F(GetBackendInfo, StoredRecordAnswersAtOnceThroughTheDispatcher) {
  shell_.store_record(kInfoWithPid);
  const auto out = invoke(shell_.app, "get_backend_info");
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_TRUE(out.answer->ok);
  EXPECT_EQ(out.answer->text, kInfoWithPidText);
}

TEST_F(GetBackendInfo, RecordWithoutPidHasExactlyHostPortToken) {
  shell_.store_record(kInfo);
  const auto out = invoke(shell_.app, "get_backend_info");
  EXPECT_EQ(out.answer->text, kInfoText);
  // Three keys means the pid key is left out entirely, not sent as null.
  EXPECT_EQ(json::parse(out.answer->text).size(), 3u);
}

TEST_F(GetBackendInfo, StoredRecordAnswersWithoutSleeping) {
  FakeClock clock;
  shell_.store_record(kInfo);
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock)), kInfoText);
  // The stored record is found at the first look, before any pause.
  EXPECT_EQ(clock.sleep_count(), 0u);
  EXPECT_EQ(clock.elapsed(), 0ns);
}

// The wait looks every 150 ms: at 0, 150, ..., 900 it makes 7 looks and 7 pauses. The seventh
// pause runs the store at 1000 but still ends at 1050, where the eighth look succeeds.
TEST_F(GetBackendInfo, RecordStoredAfterOneSecondIsSeenAtTheNextLook) {
  ScheduledClock clock;
  clock.at(1000ms, [&] { shell_.store_record(kInfoWithPid); });
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock)), kInfoWithPidText);
  // Looks at 0, 150, ... 900, then 1050: the first look after the report.
  EXPECT_EQ(clock.elapsed(), 1050ms);
  EXPECT_EQ(clock.sleeps(), 7);
}

// A clock that ends a pause when woken: the record stored during a pause is
// answered at that moment, not at the next look 150 ms on.
TEST_F(GetBackendInfo, RecordStoredDuringAPauseIsAnsweredWhenStored) {
  // The same seven pauses occur, but the seventh ends at 1000, when storing the record wakes it.
  ScheduledClock clock(/*wakes=*/true);
  clock.at(1000ms, [&] { shell_.store_record(kInfoWithPid); });
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock)), kInfoWithPidText);
  EXPECT_EQ(clock.elapsed(), 1000ms);
  EXPECT_EQ(clock.sleeps(), 7);
}

// The deadline is 35 s and pauses are 150 ms, so the failing look lands in [35 s, 35 s + 150 ms).
// total_slept equal to 150 ms times sleep_count shows no pause was shortened.
TEST_F(GetBackendInfo, NoRecordFailsAtTheDeadlineAndTheNextCallWaitsAgain) {
  FakeClock clock;
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock)), "error: backend not ready");
  const auto first = clock.elapsed();
  EXPECT_GE(first, 35s);
  EXPECT_LT(first, 35s + 150ms);
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(150) * clock.sleep_count())
      << "every pause is 150 ms";

  // The second call is measured from its own start, not from the first call's deadline.
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock)), "error: backend not ready");
  EXPECT_GE(clock.elapsed() - first, 35s) << "each call has a deadline of its own";
}

TEST_F(GetBackendInfo, ShortenedWaitEndsAtItsOwnDeadline) {
  FakeClock clock;
  // Pauses run 0 to 150 to 300 ms: two pauses, and the look at 300 ms fails exactly at the
  // shortened deadline.
  EXPECT_EQ(text_of(wait_for_backend_info(shell_.app, clock, 300ms)), "error: backend not ready");
  EXPECT_EQ(clock.elapsed(), 300ms);
  EXPECT_EQ(clock.sleep_count(), 2u);
}

// The Shell is built on a FakeClock, so the full 35 s wait passes in simulated time. Through the
// dispatcher, failure is a rejected answer carrying the bare text, without the "error: " prefix.
TEST_F(GetBackendInfo, NoRecordThroughTheDispatcherFailsAfterTheFullWait) {
  FakeClock clock;
  Shell shell(clock);
  const auto out = invoke(shell.app, "get_backend_info");
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->text, "backend not ready");
  EXPECT_GE(clock.elapsed(), 35s);
}

// HoldClock blocks every pause. Seeing two sleepers at once proves the two waits run side by side,
// not one queued behind the other.
TEST_F(GetBackendInfo, TwoCallsWaitAtTheSameTimeAndBothAreAnswered) {
  HoldClock clock;
  Shell shell(clock);
  AnswerSlot first;
  AnswerSlot second;
  // Dispatched from a thread of its own: a dispatch that waited for its job would stay inside.
  std::promise<void> dispatched;
  std::thread caller([&] {
    start_invoke(shell.app, "get_backend_info", json::object(), first);
    start_invoke(shell.app, "get_backend_info", json::object(), second);
    dispatched.set_value();
  });

  // The outcomes are only recorded here. They are asserted after release and join, because
  // returning early with caller still joinable would terminate the process.
  const bool returned = dispatched.get_future().wait_for(30s) == std::future_status::ready;
  const bool both_waiting = clock.wait_for_sleepers(2);
  // The record is stored before release, so the look after each pause finds it.
  shell.store_record(kInfo);
  clock.release();
  caller.join();
  const auto a = first.wait();
  const auto b = second.wait();
  EXPECT_TRUE(returned) << "dispatch returns while the job waits";
  EXPECT_TRUE(both_waiting) << "the second call had to wait for the first";
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->text, kInfoText);
  EXPECT_EQ(b->text, kInfoText);
  // A total of 2 across the two slots means neither call was answered twice.
  EXPECT_EQ(first.count() + second.count(), 2u) << "each answered exactly once";
}

// Accepts one connection on loopback, keeps the request's bytes and answers `response`.
class OneShotServer {
 public:
  // The thread serves one connection with the fixed response and keeps the bytes it received.
  explicit OneShotServer(std::string response)
      : thread_([this, response = std::move(response)] {
          request_ = listener_.answer_one(response);
        }) {}
  ~OneShotServer() {
    // Stopping the listener lets a thread still waiting for a connection end, so the join cannot
    // hang.
    listener_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string request() {
    // The join is what makes request_ fully written before it is read.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  velmar::testing::LoopbackListener listener_;
  std::string request_;
  std::thread thread_;  // last: it starts once the listener is up
};

using BackendRequest = CommandsTest;

// The 404 still resolves: the relay reports the backend's status as data. The request must carry
// the path and query unchanged, the bearer token, and Content-Length 0 when there is no body.
TEST_F(BackendRequest, RelaysToTheStoredRecordAndAnswersAnyStatus) {
  OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
  shell_.store_record({"127.0.0.1", server.port(), "secret", std::nullopt});
  const auto out =
      invoke(shell_.app, "backend_request", {{"method", "GET"}, {"path", "/sessions?x=1"}});
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_TRUE(out.answer->ok) << out.answer->text;
  EXPECT_EQ(out.answer->text, R"({"status":404,"body":"missing"})");
  const std::string request = server.request();
  EXPECT_THAT(request, StartsWith("GET /sessions?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nAuthorization: Bearer secret\r\n"));
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nContent-Length: 0\r\n"));
}

TEST_F(BackendRequest, BodyAbsentAndBodyNullSendTheSameRequest) {
  std::vector<std::string> requests;
  for (const json& args : {json{{"method", "DELETE"}, {"path", "/x"}},
                           json{{"method", "DELETE"}, {"path", "/x"}, {"body", nullptr}}}) {
    OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n");
    shell_.store_record({"127.0.0.1", server.port(), "t", std::nullopt});
    const auto out = invoke(shell_.app, "backend_request", args);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_EQ(out.answer->text, R"({"status":204,"body":""})");
    std::string request = server.request();
    // Each iteration uses a new server on its own port. The host:port text is masked so that only
    // the rest of the two requests is compared.
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    request.replace(request.find(host), host.size(), "HOST");
    requests.push_back(request);
  }
  EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(BackendRequest, BodyIsSentAsGiven) {
  OneShotServer server("HTTP/1.1 201 Created\r\n\r\n{\"id\":1}");
  shell_.store_record({"127.0.0.1", server.port(), "t", std::nullopt});
  const auto out = invoke(shell_.app, "backend_request",
                          {{"method", "POST"}, {"path", "/notes"}, {"body", R"({"a":"é"})"}});
  EXPECT_EQ(out.answer->text, R"({"status":201,"body":"{\"id\":1}"})");
  const std::string request = server.request();
  // The body {"a":"é"} has 9 characters, but é takes 2 bytes in UTF-8. Content-Length 10 shows the
  // length is counted in bytes.
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nContent-Length: 10\r\n"));
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\n{\"a\":\"é\"}"));
}

TEST_F(BackendRequest, UnreachableBackendAnswersTheRelayText) {
  // A port that was free a moment ago and has no listener now.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 with the address zeroed lets the kernel pick a free loopback port.
  // getsockname reads that port back, and closing the socket leaves nothing listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);

  shell_.store_record({"127.0.0.1", ntohs(addr.sin_port), "t", std::nullopt});
  const auto out = invoke(shell_.app, "backend_request", {{"method", "GET"}, {"path", "/"}});
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_THAT(out.answer->text, StartsWith("backend connect failed: "));
  // The failure text must not contain the bearer token.
  EXPECT_THAT(out.answer->text, ::testing::Not(::testing::HasSubstr("Bearer")));
}

// A hung backend: takes every request and answers none until released; then
// each, and every later one, with its own path as the body.
class HeldBackend {
 public:
  HeldBackend() = default;
  ~HeldBackend() {
    // Held connections are answered and closed first, then the listener stops so that serve's
    // take_request returns and the thread can be joined.
    release();
    listener_.stop();
    thread_.join();
  }
  HeldBackend(const HeldBackend&) = delete;
  HeldBackend& operator=(const HeldBackend&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  // True once n requests are held. It gives up after 30 real seconds instead of hanging.
  bool wait_until_holding(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_.size() >= n; });
  }

  // released_ is set and the held list taken under the same lock that serve checks. So each
  // request is either held and answered here, or answered by serve directly, never both and never
  // neither.
  void release() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (const Held& one : held) answer(one);
  }

 private:
  struct Held {
    int client = -1;
    std::string request;
  };

  // The path is the text between the first and second spaces of the request line: "GET /held/7
  // HTTP/1.1" gives "/held/7". No Content-Length is sent, so closing the socket ends the body.
  static void answer(const Held& held) {
    const auto from = held.request.find(' ') + 1;
    const std::string path = held.request.substr(from, held.request.find(' ', from) - from);
    const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + path;
    (void)!::write(held.client, response.data(), response.size());
    ::close(held.client);
  }

  void serve() {
    while (true) {
      Held next;
      next.client = listener_.take_request(next.request);
      // A negative client means the listener was stopped, which ends the serving thread.
      if (next.client < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (!released_) {
          held_.push_back(std::move(next));
          changed_.notify_all();
          continue;
        }
      }
      answer(next);
    }
  }

  velmar::testing::LoopbackListener listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  bool released_ = false;
  std::thread thread_{[this] { serve(); }};  // last: it starts once the rest is up
};

// There are 200 relays, and the assertion waits until kDefaultMaxWorkers of them are held. At that
// point every worker the relays can get is blocked on the backend, and the other commands must
// still be answered.
TEST_F(BackendRequest, RelaysHeldByAHungBackendNeverHoldUpTheOtherCommands) {
  HeldBackend backend;
  shell_.store_record({"127.0.0.1", backend.port(), "t", std::nullopt});
  constexpr int kRelays = 200;
  std::vector<AnswerSlot> relays(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    start_invoke(shell_.app, "backend_request",
                 {{"method", "GET"}, {"path", fmt::format("/held/{}", i)}}, relays[i]);
  }
  // Every worker the relays may have waits on the backend; the rest queue.
  ASSERT_TRUE(backend.wait_until_holding(BlockingPool::kDefaultMaxWorkers));

  const auto info = invoke(shell_.app, "get_backend_info");
  const auto restart = invoke(shell_.app, "restart_backend");
  // Counted before release: any nonzero count would mean the hung backend answered early.
  std::size_t relays_answered = 0;
  for (const auto& relay : relays) relays_answered += relay.count();
  backend.release();

  ASSERT_TRUE(info.answer.has_value()) << "get_backend_info waited behind the relays";
  EXPECT_EQ(info.answer->text,
            fmt::format(R"({{"host":"127.0.0.1","port":{},"token":"t"}})", backend.port()));
  ASSERT_TRUE(restart.answer.has_value()) << "restart_backend waited behind the relays";
  EXPECT_EQ(restart.answer->text, "the backend was never started, so there is nothing to restart");
  EXPECT_EQ(relays_answered, 0u);
  // Each relay gets its own path back. Held relays are answered by release, and queued ones reach
  // serve after release, which answers them directly.
  for (int i = 0; i < kRelays; ++i) {
    const auto answer = relays[i].wait();
    ASSERT_TRUE(answer.has_value()) << "relay " << i;
    EXPECT_EQ(answer->text, fmt::format(R"({{"status":200,"body":"/held/{}"}})", i));
  }
}

}  // namespace
}  // namespace velmar::commands::testing
