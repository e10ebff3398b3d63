// recovery_info and the log tails it gathers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "command_test_support.h"
#include "commands/commands.h"
#include "diagnostics/event_log.h"
#include "platform/os/process.h"

namespace velmar::commands::testing {
namespace {

namespace fs = std::filesystem;
using platform::os::ChildProcess;

// The state letter of /proc/PID/stat ('Z' for an ended child not yet waited for).
char process_state(std::uint32_t pid) {
  // Reads the whole stat line. An unreadable file leaves it empty, which gives '?'.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')'. Searching for the last ')'
  // finds its end, and the state letter sits two characters later, after one blank.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class RecoveryInfo : public CommandsTest {
 protected:
  // Arguments as the bridge hands them over: parsed from the page's JSON text.
  nlohmann::ordered_json answer(const json& args = json::object()) {
    const auto out = invoke(shell_.app, "recovery_info", args);
    EXPECT_TRUE(out.answered_on_return);
    EXPECT_TRUE(out.answer->ok) << out.answer->text;
    last_text_ = out.answer->text;
    return nlohmann::ordered_json::parse(out.answer->text);
  }

  // Stores a launch context of runtime file, data directory and launch kind under the launch lock,
  // as a start of the backend would.
  void store_launch(backend::Launch launch) {
    auto guard = shell_.backend->launch_lock.lock();
    shell_.backend->launch =
        backend::LaunchContext{dir_ / "data/backend-runtime.json", dir_ / "data", launch};
  }

  void store_child(ChildProcess child) {
    auto guard = shell_.backend->child_lock.lock();
    shell_.backend->child = std::move(child);
  }

  // Any child still stored is terminated and waited for, so no `sleep` outlives the test.
  ~RecoveryInfo() override {
    auto guard = shell_.backend->child_lock.lock();
    if (shell_.backend->child) {
      (void)shell_.backend->child->terminate();
      (void)shell_.backend->child->wait();
    }
  }

  std::string last_text_;
};

// Exact text: fixed key order, tails without the trailing newline, and the CRLF in the event log
// read back as "\n".
TEST_F(RecoveryInfo, AnswersEveryKeyInFieldOrder) {
  dir_.write("logs/backend.log", "a\nb\n");
  dir_.write("logs/shell-events.jsonl", "e1\r\ne2");
  store_launch(backend::Sidecar{"/opt/velmar/velmar-backend"});

  answer();
  const std::string logs = log_dir().native();
  EXPECT_EQ(last_text_,
            fmt::format(R"({{"log_dir":"{0}","config_dir":"{1}","backend_alive":false,)"
                        R"("launch":"sidecar:/opt/velmar/velmar-backend","app_version":"4.0.0",)"
                        R"("logs":[{{"name":"backend.log","path":"{0}/backend.log",)"
                        R"("tail":"a\nb","present":true}},)"
                        R"({{"name":"shell-events.jsonl","path":"{0}/shell-events.jsonl",)"
                        R"("tail":"e1\ne2","present":true}}]}})",
                        logs, config_dir().native()));
}

// A missing backend.log keeps its first slot with an empty tail and present false. The dump shows
// the entry's key order: name, path, tail, present.
TEST_F(RecoveryInfo, MissingBackendLogIsStillListedFirst) {
  dir_.write("logs/shell-events.jsonl", "only\n");
  const auto info = answer();
  ASSERT_EQ(info["logs"].size(), 2u);
  EXPECT_EQ(info["logs"][0].dump(),
            fmt::format(R"({{"name":"backend.log","path":"{}","tail":"","present":false}})",
                        (log_dir() / "backend.log").native()));
  EXPECT_EQ(info["logs"][1]["tail"], "only");
  EXPECT_EQ(info["logs"][1]["present"], true);
}

// Invalid UTF-8 anywhere in the file empties the tail and clears present, even though `lines: 1`
// would only reach the valid "last".
TEST_F(RecoveryInfo, InvalidUtf8LogGivesEmptyTailAndNotPresent) {
  dir_.write("logs/backend.log", "fine\n\xff\xfe broken\nlast\n");
  dir_.write("logs/shell-events.jsonl", "ok\n");
  const auto info = answer(json::parse(R"({"lines":1})"));
  EXPECT_EQ(info["logs"][0]["tail"], "");
  EXPECT_EQ(info["logs"][0]["present"], false);
  EXPECT_EQ(info["logs"][1]["tail"], "ok");
}

// With zero lines, tails are empty. `present` still tells the existing backend.log from the absent
// event log.
TEST_F(RecoveryInfo, ZeroLinesKeepsPresentForReadableFiles) {
  dir_.write("logs/backend.log", "x\ny\n");
  const auto info = answer(json::parse(R"({"lines":0})"));
  EXPECT_EQ(info["logs"][0]["tail"], "");
  EXPECT_EQ(info["logs"][0]["present"], true);
  EXPECT_EQ(info["logs"][1]["tail"], "");
  EXPECT_EQ(info["logs"][1]["present"], false) << "the event log does not exist";
}

// The `launch` key is present and null without a context, then written as "kind:detail".
TEST_F(RecoveryInfo, LaunchIsNullWithoutContextAndDescribedWithOne) {
  auto info = answer();
  ASSERT_TRUE(info.contains("launch"));
  EXPECT_TRUE(info["launch"].is_null());

  store_launch(backend::Python{"python3"});
  info = answer();
  EXPECT_EQ(info["launch"], "python:python3");
}

// Asking whether the child is alive leaves the child stored in the state.
TEST_F(RecoveryInfo, BackendAliveOnlyForARunningChild) {
  EXPECT_EQ(answer()["backend_alive"], false);

  auto running = ChildProcess::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(running.has_value()) << running.error();
  store_child(std::move(*running));
  EXPECT_EQ(answer()["backend_alive"], true);
  EXPECT_TRUE(shell_.backend->child.has_value()) << "the child stays where it was";
}

// `true` exits at once. Polling up to 1000 × 10 ms gives ten seconds for it to become a zombie,
// which must count as not alive.
TEST_F(RecoveryInfo, ChildThatEndedUnnoticedIsNotAlive) {
  auto ended = ChildProcess::spawn({.program = "true"});
  ASSERT_TRUE(ended.has_value()) << ended.error();
  const auto pid = ended->pid();
  store_child(std::move(*ended));
  // Wait (real time, generous) until it has ended; nobody has waited for it yet.
  for (int i = 0; i < 1000 && process_state(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(process_state(pid), 'Z');
  EXPECT_EQ(answer()["backend_alive"], false);
}

// Calls the tail collector directly: entries keep the given order. Missing files and directories
// give an empty tail and present false. Two lines of "1\n2\n3\n" give "2\n3".
TEST(CollectLogTails, KeepsTheGivenOrderAndMarksUnreadableEntries) {
  TempDir dir("velmar-tails");
  const auto a = dir.write("a.log", "1\n2\n3\n");
  const auto b = dir.write("b.log", "one");
  fs::create_directories(dir / "c.log");

  const auto tails = collect_log_tails(
      {{"b", b}, {"missing", dir / "missing.log"}, {"c", dir / "c.log"}, {"a", a}}, 2);
  ASSERT_EQ(tails.size(), 4u);
  EXPECT_EQ(tails[0].name, "b");
  EXPECT_EQ(tails[0].path, b.native());
  EXPECT_EQ(tails[0].tail, "one");
  EXPECT_TRUE(tails[0].present);
  EXPECT_EQ(tails[1].name, "missing");
  EXPECT_EQ(tails[1].tail, "");
  EXPECT_FALSE(tails[1].present);
  EXPECT_FALSE(tails[2].present) << "a directory is not a log";
  EXPECT_EQ(tails[3].tail, "2\n3");
  EXPECT_TRUE(tails[3].present);
}

}  // namespace
}  // namespace velmar::commands::testing
