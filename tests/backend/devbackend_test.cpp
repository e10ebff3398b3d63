// The supervisor with the real stand-in backend (devbackend/, Python),
// started through the shell's own Python launch, on the real clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backend/runtime_info.h"
#include "backend/supervisor.h"
#include "backend_test_support.h"
#include "platform/os/net.h"

namespace velmar::backend::testing {
namespace {

namespace fs = std::filesystem;

// GET /health with the record's token; the status line and body.
std::string health(const BackendInfo& info) {
  auto address = platform::os::SocketAddress::parse(info.host + ":" + std::to_string(info.port));
  if (!address) return "bad address";
  auto stream = platform::os::tcp_connect(*address, 5s);
  if (!stream) return stream.error().text();
  const std::string request = "GET /health HTTP/1.1\r\nHost: " + info.host +
                              "\r\nAuthorization: Bearer " + info.token +
                              "\r\nConnection: close\r\n\r\n";
  if (auto w = stream->write_all(request, 5s); !w) return w.error().text();
  auto answer = stream->read_to_end(10s);
  return answer ? *answer : answer.error().text();
}

class DevBackendTest : public ::testing::Test {
 protected:
  explicit DevBackendTest(time::Clock& clock = time::system_clock())
      : shell_(clock),
        env_{{"VELMAR_PROJECT_ROOT", kDevBackendDir},
             {"VELMAR_DEVBACKEND_DATA_DIR", (shell_.dir() / "devdata").string()}} {}

  ~DevBackendTest() override {
    if (watcher_.joinable()) watcher_.join();
    shell_.shutdown();  // while VELMAR_PROJECT_ROOT still points at the stand-in
  }

  // The set-up hook's launch, supervisor and readiness watcher.
  void start() {
    launch_ = Python{"python3"};
    shell_.launch_like_setup(launch_, /*with_supervisor=*/true, /*fake_backend=*/false);
    watcher_ = std::thread(await_backend_ready, std::ref(shell_.app), shell_.runtime_file(),
                           describe_launch(launch_), startup_timeout_help(launch_), LeftOverFile{});
  }

  BackendInfo ready() {
    EXPECT_TRUE(eventually([&] { return shell_.info().has_value(); }, 30s));
    return shell_.info().value_or(BackendInfo{});
  }

  // Neither log holds a token the backend ever reported.
  void expect_tokens_not_logged(const std::vector<std::string>& tokens) {
    for (const auto& file :
         {diagnostics::event_log_path(), shell_.dir() / "logs" / "backend.log"}) {
      const auto text = read_file(file);
      for (const auto& token : tokens) {
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(text.find(token), std::string::npos) << "a token in " << file;
      }
    }
  }

  ShellFixture shell_;
  ScopedEnv env_;
  Launch launch_;
  std::thread watcher_;
};

TEST_F(DevBackendTest, KilledFromOutsideItIsSeenRestartedAndReportedBack) {
  start();
  const BackendInfo first = ready();
  ASSERT_TRUE(first.pid.has_value());
  EXPECT_EQ(first.pid, shell_.child_pid()) << "the stand-in reports its own pid";
  EXPECT_NE(health(first).find("\"ok\""), std::string::npos);
  // The record is stored a moment before its log line is written.
  ASSERT_TRUE(eventually([&] { return !events_named("backend_ready").empty(); }, 10s));
  EXPECT_EQ(events_named("backend_ready"),
            (std::vector<json>{json{{"backend", "python:python3"}}}));

  ::kill(static_cast<pid_t>(*first.pid), SIGKILL);
  // One supervisor period, with room for a busy machine.
  ASSERT_TRUE(eventually([&] { return !events_named("sidecar_died").empty(); }, 15s));
  EXPECT_EQ(events_named("sidecar_died"), (std::vector<json>{json{{"exit_code", -9}}}));

  ASSERT_TRUE(eventually([&] { return !shell_.app.emitted().empty(); }, 40s));
  EXPECT_EQ(shell_.app.emitted()[0].event, "backend-restored");
  EXPECT_TRUE(shell_.app.emitted()[0].payload.is_null());
  EXPECT_EQ(events_named("sidecar_restarted"), (std::vector<json>{json{{"attempt", 1}}}));
  const auto ready_lines = events_named("backend_ready");
  ASSERT_EQ(ready_lines.size(), 2u);
  EXPECT_EQ(ready_lines[1], (json{{"backend", "python:python3"}, {"restarted", true}}));

  const BackendInfo second = ready();
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.pid, shell_.child_pid());
  EXPECT_NE(health(second).find("\"ok\""), std::string::npos);
  expect_tokens_not_logged({first.token, second.token});
}

TEST_F(DevBackendTest, AManualRestartWhileItRunsIsNoDeath) {
  start();
  const BackendInfo first = ready();
  ASSERT_TRUE(restart_backend_now(shell_.app).has_value());
  const BackendInfo second = ready();
  EXPECT_NE(second.pid, first.pid);
  EXPECT_FALSE(process_alive(*first.pid));
  EXPECT_EQ(second.pid, shell_.child_pid());
  EXPECT_NE(health(second).find("\"ok\""), std::string::npos);

  std::this_thread::sleep_for(2500ms);  // past a supervisor check
  EXPECT_TRUE(events_named("sidecar_died").empty());
  EXPECT_TRUE(shell_.app.emitted().empty());
  EXPECT_TRUE(shell_.supervisor_running());
  expect_tokens_not_logged({first.token, second.token});
}

TEST_F(DevBackendTest, TwoManualRestartsAtOnceRunOneAfterTheOther) {
  start();
  const BackendInfo first = ready();
  std::expected<void, std::string> a_result, b_result;
  std::thread a([&] { a_result = restart_backend_now(shell_.app); });
  std::thread b([&] { b_result = restart_backend_now(shell_.app); });
  a.join();
  b.join();
  ASSERT_TRUE(a_result.has_value()) << a_result.error();
  ASSERT_TRUE(b_result.has_value()) << b_result.error();

  std::vector<std::string> order;
  for (const auto& line : event_lines()) {
    const auto fields = line.value("fields", json::object());
    if (line["event"] == "sidecar_restart_manual") order.push_back("start");
    if (line["event"] == "backend_ready" && fields.value("manual_restart", false)) {
      order.push_back("ready");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "ready", "start", "ready"}));
  const BackendInfo last = ready();
  EXPECT_EQ(last.pid, shell_.child_pid());
  EXPECT_FALSE(process_alive(*first.pid));
  EXPECT_NE(health(last).find("\"ok\""), std::string::npos);
  EXPECT_TRUE(events_named("sidecar_died").empty());
}

// The stand-in exits by itself with code 3 one second after each start, so
// every restart dies too: three restarts, then give-up. The clock runs twice
// as fast (the 30 s wait for a runtime file is 15 real seconds, room for a
// slow Python start on a busy machine); the stand-in's second is a real one.
class DevBackendGiveUpTest : public DevBackendTest {
 protected:
  DevBackendGiveUpTest() : DevBackendTest(clock_) {}
  static inline DilatedClock clock_{2};
};

TEST_F(DevBackendGiveUpTest, AStandInThatKeepsExitingEndsInGiveUp) {
  ScopedEnv knobs{{"VELMAR_DEVBACKEND_EXIT_AFTER", "1"}, {"VELMAR_DEVBACKEND_EXIT_CODE", "3"}};
  start();
  ASSERT_TRUE(eventually([&] { return !shell_.supervisor_running(); }, 90s));
  std::string record;
  for (const auto& line : event_lines()) record += line.dump() + "\n";
  EXPECT_EQ(events_named("sidecar_died"), std::vector<json>(4, json{{"exit_code", 3}})) << record;
  EXPECT_EQ(events_named("sidecar_restarted").size(), 3u);
  EXPECT_EQ(events_named("sidecar_restart_giveup"), std::vector<json>{json::object()});
  ASSERT_FALSE(shell_.app.emitted().empty());
  EXPECT_EQ(shell_.app.emitted().back().event, "sidecar-died");
  EXPECT_EQ(shell_.app.emitted().back().payload, json(3));
  EXPECT_EQ(shell_.child_pid(), std::nullopt);
  EXPECT_EQ(shell_.info(), std::nullopt);
  const auto log = read_file(shell_.dir() / "logs" / "backend.log");
  EXPECT_NE(log.find("exiting with code 3 as asked"), std::string::npos)
      << "the stand-in's output reaches backend.log";
}

}  // namespace
}  // namespace velmar::backend::testing
