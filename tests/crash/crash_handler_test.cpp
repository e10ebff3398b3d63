/*
 * Tests the crash handler in three layers: the pure helpers that turn a PanicInfo into message and
 * location text and cut a backtrace to kBacktraceMaxChars code points; record_panic and
 * crash_handler run inside this process against the temporary log directory that CrashDirTest
 * provides; and real failures in a helper executable started with posix_spawn. In-process tests
 * read back the single JSON report with list_crash_reports and the "panic" event with
 * events_named, and check that the previous hook runs only after both are written. Child tests
 * check exit code 101, one report, the default hook's stderr line, and that the next
 * detect_previous_crash sees the child's leftover session marker.
 */
#include "diagnostics/crash_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/panic.h"
#include "common/text.h"
#include "crash_test_support.h"
#include "diagnostics/crash_reports.h"
#include "platform/os/fatal_signals.h"
#include "platform/os/process.h"

// The process environment, copied by run_child so the helper inherits everything except the
// log-directory variables it overrides.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using nlohmann::json;
using velmar::PanicHook;
using velmar::PanicInfo;
using velmar::testing::CrashDirTest;
using velmar::testing::read_file;

// Concatenates `unit` `times` times, so zero gives an empty string; the cut cases use it to build
// inputs whose code-point count differs from their byte count, e.g. 9000 two-byte units are 18000
// bytes but 9000 code points.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// ---------------------------------------------------------------- message, location, cut

TEST(PanicText, MessageAndLocation) {
  // Pairs a PanicInfo with the exact text panic_message and panic_location must produce; the
  // location is file, line and column joined by colons.
  struct Case {
    PanicInfo info;
    std::string message;
    std::string location;
  };
  // An absent message becomes "unknown panic payload" while an empty one stays empty; spaces and
  // non-ASCII in the path pass through, and the largest 32-bit line number is printed in full.
  const std::vector<Case> cases = {
      {{"queue 3 is in state draining", "src/lib/run.cpp", 42, 7},
       "queue 3 is in state draining",
       "src/lib/run.cpp:42:7"},
      {{std::nullopt, "/abs/src/x.cpp", 1, 1}, "unknown panic payload", "/abs/src/x.cpp:1:1"},
      {{"", "a b/c.cpp", 0, 0}, "", "a b/c.cpp:0:0"},
      {{"été", "src/café.cpp", 4294967295u, 12}, "été", "src/café.cpp:4294967295:12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag::panic_message(c.info), c.message);
    EXPECT_EQ(diag::panic_location(c.info), c.location);
  }
}

// The limit counts code points, not bytes, and every result must still be valid UTF-8 and within
// kBacktraceMaxChars.
TEST(CutBacktrace, KeepsTheFirst8000CodePoints) {
  struct Case {
    std::string name;
    std::string raw;
    std::string expected;
  };
  // One unit is 4 code points in 1+2+3+4 = 10 bytes, so 2001 units are 8004 code points and the
  // cut keeps exactly 2000 units, 8000 code points.
  const std::string mixed_unit = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  // Multi-byte cases cut on code points: "two-byte" drops 1000 of 9000 characters, leaving 16000
  // bytes. In the last case the invalid bytes are replaced first, and the cut then keeps a single
  // replacement character as the 8000th code point.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "#0 main\n", "#0 main\n"},
      {"7999 ASCII", std::string(7999, 'x'), std::string(7999, 'x')},
      {"exactly 8000", std::string(8000, 'x'), std::string(8000, 'x')},
      {"8001 ASCII", std::string(8001, 'x'), std::string(8000, 'x')},
      {"two-byte", repeat("\xc3\xa9", 9000), repeat("\xc3\xa9", 8000)},
      {"three-byte", repeat("\xe2\x82\xac", 8001), repeat("\xe2\x82\xac", 8000)},
      {"four-byte", repeat("\xf0\x9f\x98\x80", 8500), repeat("\xf0\x9f\x98\x80", 8000)},
      {"mixed", repeat(mixed_unit, 2001), repeat(mixed_unit, 2000)},
      {"8000 two-byte stays whole", repeat("\xc3\xa9", 8000), repeat("\xc3\xa9", 8000)},
      // A multi-byte character right at the cut is kept or dropped whole.
      {"character at the edge", std::string(7999, 'x') + "\xe2\x82\xac\xe2\x82\xac",
       std::string(7999, 'x') + "\xe2\x82\xac"},
      {"invalid bytes become U+FFFD first", std::string(7999, 'x') + "\xff\xfe",
       std::string(7999, 'x') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Each result is also checked against the library's own UTF-8 validator and counter, so a cut
    // inside a multi-byte sequence would fail even where the expected value matched.
    const std::string cut = diag::cut_backtrace(c.raw);
    EXPECT_EQ(cut, c.expected) << c.name;
    EXPECT_TRUE(velmar::text::is_valid_utf8(cut)) << c.name;
    EXPECT_LE(velmar::text::code_point_count(cut), diag::kBacktraceMaxChars) << c.name;
  }
}

// ---------------------------------------------------------------- in-process handler

class CrashHandlerTest : public CrashDirTest {
 protected:
  // Fails the test unless exactly one report exists, and returns a null json instead of reading a
  // missing file, so later field checks fail rather than crash.
  json only_report() const {
    const auto reports = diag::list_crash_reports();
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return json();
    return json::parse(read_file(reports[0]));
  }
  // Tests install their own process-wide panic hook; restoring the default stops a later test from
  // running a hook that captures this test's destroyed locals.
  void TearDown() override { velmar::set_panic_hook(velmar::default_panic_hook); }
};

TEST_F(CrashHandlerTest, RecordsReportAndLogLineWithACutBacktrace) {
  // Each repeat is 9 code points, so 1000 repeats make 9000 and the recorded backtrace must lose
  // exactly the last 1000.
  const std::string long_trace =
      repeat("#1 fr\xc3\xa9me \xe2\x82\xac\n", 1000);  // 9,000 code points
  const PanicInfo info{"bad state 7", "src/engine/start.cpp", 42, 7};
  diag::record_panic(info, long_trace);

  const json report = only_report();
  EXPECT_EQ(report["kind"], "panic");
  ASSERT_TRUE(report["details"].is_object());
  // The details object holds exactly message, location and backtrace.
  EXPECT_EQ(report["details"].size(), 3u);
  EXPECT_EQ(report["details"]["message"], "bad state 7");
  EXPECT_EQ(report["details"]["location"], "src/engine/start.cpp:42:7");
  const std::string kept = report["details"]["backtrace"];
  EXPECT_EQ(velmar::text::code_point_count(kept), 8000u);
  // The input is valid UTF-8, so the stored backtrace must equal a plain truncation to 8000 code
  // points.
  EXPECT_EQ(kept, std::string(velmar::text::truncate_code_points(long_trace, 8000)));

  const auto panics = events_named("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_EQ(panics[0]["source"], "shell");
  // The log event carries only location and message, never the backtrace.
  EXPECT_EQ(panics[0]["fields"],
            json({{"location", "src/engine/start.cpp:42:7"}, {"message", "bad state 7"}}));
}

TEST_F(CrashHandlerTest, NonTextPayloadGivesUnknownPanicPayload) {
  // A missing message goes through the same fallback text in both the report and the event.
  diag::record_panic(PanicInfo{std::nullopt, "f.cpp", 3, 9}, "#0 x\n");
  EXPECT_EQ(only_report()["details"]["message"], "unknown panic payload");
  EXPECT_EQ(events_named("panic").at(0)["fields"]["message"], "unknown panic payload");
}

TEST_F(CrashHandlerTest, PreviousHandlerRunsAfterReportAndLogLine) {
  std::vector<std::string> seen;
  std::size_t reports_when_called = 0;
  std::size_t panic_lines_when_called = 0;
  // The hook snapshots how many reports and panic events exist at the moment it runs; both counts
  // being 1 proves crash_handler writes them before calling the previous hook.
  const PanicHook previous = [&](const PanicInfo& info) {
    seen.push_back(info.message.value_or("-") + "@" + info.file);
    reports_when_called = diag::list_crash_reports().size();
    panic_lines_when_called = events_named("panic").size();
  };
  diag::crash_handler(previous, PanicInfo{"boom", "src/a.cpp", 1, 2});
  EXPECT_EQ(seen, std::vector<std::string>{"boom@src/a.cpp"});
  EXPECT_EQ(reports_when_called, 1u);
  EXPECT_EQ(panic_lines_when_called, 1u);
}

TEST_F(CrashHandlerTest, PreviousHandlerRunsEvenWhenNothingCanBeWritten) {
  // A regular file named "logs" stops the log directory from being created, so nothing can be
  // written, yet the previous hook must still be called exactly once.
  dir_.write("logs", "a file where the log directory should be");
  int calls = 0;
  diag::crash_handler([&](const PanicInfo&) { ++calls; }, PanicInfo{"x", "f", 1, 1});
  EXPECT_EQ(calls, 1);
}

TEST_F(CrashHandlerTest, CapturesARealBacktrace) {
  // An empty PanicHook is passed as the previous handler; the report's backtrace comes from the
  // live stack and must contain a "#0 " frame.
  diag::crash_handler(PanicHook(), PanicInfo{"x", "f", 1, 1});
  const std::string trace = only_report()["details"]["backtrace"];
  EXPECT_NE(trace.find("#0 "), std::string::npos) << trace;
  EXPECT_LE(velmar::text::code_point_count(trace), 8000u);
}

TEST_F(CrashHandlerTest, ChainedAsHookItRecordsAndTheFailureStillUnwinds) {
  std::vector<std::string> previous_saw;
  // Takes the current hook out and wraps it, so velmar::panic first runs crash_handler, which
  // records the panic and then calls the wrapped hook, and only afterwards throws PanicUnwind
  // carrying the message.
  velmar::set_panic_hook([&](const PanicInfo& info) { previous_saw.push_back(*info.message); });
  // What install_crash_handler does, without touching this process's signal handlers.
  PanicHook previous = velmar::take_panic_hook();
  velmar::set_panic_hook(
      [previous](const PanicInfo& info) { diag::crash_handler(previous, info); });

  std::optional<std::string> value;
  try {
    velmar::panic(fmt::format("job {} failed", 12));
  } catch (const velmar::PanicUnwind& failure) {
    value = failure.what();
  }
  EXPECT_EQ(value, "job 12 failed");
  EXPECT_EQ(previous_saw, std::vector<std::string>{"job 12 failed"});
  EXPECT_EQ(only_report()["details"]["message"], "job 12 failed");
}

// ---------------------------------------------------------------- child processes

struct ChildResult {
  // Stays -1 when the helper cannot be started.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the helper with `mode`, its log directory set to `log_dir`.
ChildResult run_child(const std::string& mode, const fs::path& log_dir, const fs::path& scratch) {
  // Drops both log-directory variables from the inherited environment so the only one the child
  // sees is the one added next.
  std::vector<std::string> env_text;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string_view entry(*var);
    if (entry.starts_with("VELMAR_LOG_DIR=") || entry.starts_with("VI_VIVUROVAD_LOG_DIR=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("VELMAR_LOG_DIR=" + log_dir.native());
  // envp holds pointers into env_text's strings, so env_text must outlive the posix_spawn call.
  std::vector<char*> envp;
  for (auto& var : env_text) envp.push_back(var.data());
  envp.push_back(nullptr);

  const fs::path out = scratch / (mode + ".out");
  const fs::path err = scratch / (mode + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to per-mode files in the scratch directory, truncated on each
  // run, and are read back after it exits.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::string program = VELMAR_CRASH_CHILD;
  std::string argument = mode;
  // argv needs non-const char*, hence the mutable copies of the program path and the mode.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  ChildResult result;
  // posix_spawn returns an error number instead of setting errno, so any nonzero result means the
  // helper never ran.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int status = 0;
  // Retries until waitpid succeeds, for example after a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Converts the raw wait status into the exit code compared against each case.
  result.exit_code = velmar::platform::os::exit_code_of_wait_status(status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// One helper mode and what its single report must show; `message` is used as a regular expression.
struct ChildCase {
  std::string mode;
  int exit_code;
  // The report's message must match this completely.
  std::string message;
  // The location printed by the child, or else where the platform raised it.
  bool location_printed;
};

// Where the report points when a failure reaches the handler through the platform's fatal-signal
// path instead of a velmar::panic call site.
const std::string kFatalLocation = R"(.*fatal_signals\.cpp:\d+:\d+)";

class CrashChildTest : public CrashDirTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(CrashChildTest, WritesOneReportThenEndsAsItShould) {
  const ChildCase& c = GetParam();
  const ChildResult child = run_child(c.mode, log_dir(), dir_.path());
  EXPECT_EQ(child.exit_code, c.exit_code) << child.err;

  const auto reports = diag::list_crash_reports();
  ASSERT_EQ(reports.size(), 1u) << child.err;
  const std::string bytes = read_file(reports[0]);
  // The report file must not end with a line feed.
  EXPECT_NE(bytes.back(), '\n');
  const json report = json::parse(bytes);
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["os"], "linux");
  const json& details = report["details"];
  ASSERT_TRUE(details.is_object());
  EXPECT_EQ(details.size(), 3u);
  const std::string message = details["message"];
  const std::string location = details["location"];
  const std::string backtrace = details["backtrace"];
  EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
  if (c.location_printed) {
    // In modes that print it, the child writes "location=<location>\n" to stdout, and that must
    // match the report and name the helper's own source file.
    EXPECT_EQ("location=" + location + "\n", child.out);
    EXPECT_NE(location.find("crash_child.cpp:"), std::string::npos) << location;
  } else {
    EXPECT_TRUE(std::regex_match(location, std::regex(kFatalLocation))) << location;
  }
  if (child.out.starts_with("fault=")) {
    // Modes that print "fault=<address>" must produce a message whose last word is that address,
    // e.g. "fatal signal SIGSEGV at address 0x10" pairs with "fault=0x10".
    EXPECT_EQ("fault=" + message.substr(message.rfind(' ') + 1) + "\n", child.out);
  }
  EXPECT_NE(backtrace.find("#0 "), std::string::npos);
  EXPECT_LE(velmar::text::code_point_count(backtrace), 8000u);

  // The event line carries the same location and message, and no backtrace.
  const auto panics = events_named("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["fields"], json({{"location", location}, {"message", message}}));
  // The handler before it (the default one) still ran.
  EXPECT_NE(child.err.find("velmar: internal failure at " + location + ": " + message),
            std::string::npos)
      << child.err;

  // The next start reports it: the child also left its session marker.
  const diag::CrashState next = diag::detect_previous_crash();
  EXPECT_TRUE(next.crashed);
  EXPECT_EQ(next.reports, 1u);
  EXPECT_EQ(next.last_kind, "panic");
  const auto detected = events_named("previous_crash_detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["fields"], json({{"reports", 1}, {"stale_lock", true}}));
}

// The message the helper's panic modes format, matched in full.
const std::string kFormatted = "queue 3 is in state draining";

// Every mode must exit with 101. The "glib-error" pattern allows an optional address suffix, while
// the overflow and bad-write modes require one.
INSTANTIATE_TEST_SUITE_P(
    Failures, CrashChildTest,
    ::testing::Values(
        ChildCase{"panic", 101, kFormatted, true},
        ChildCase{"panic-guarded", 101, kFormatted, true},
        ChildCase{"panic-thread", 101, kFormatted, true},
        ChildCase{"panic-no-text", 101, "unknown panic payload", true},
        ChildCase{"runtime-error", 101, "disk on fire", false},
        ChildCase{"throw-c-string", 101, "constant text", false},
        ChildCase{"throw-string", 101, "owned text", false},
        ChildCase{"throw-int", 101, "unknown panic payload", false},
        ChildCase{"terminate", 101, "unknown panic payload", false},
        ChildCase{"raise-SIGSEGV", 101, "fatal signal SIGSEGV", false},
        ChildCase{"raise-SIGBUS", 101, "fatal signal SIGBUS", false},
        ChildCase{"raise-SIGFPE", 101, "fatal signal SIGFPE", false},
        ChildCase{"raise-SIGILL", 101, "fatal signal SIGILL", false},
        ChildCase{"raise-SIGABRT", 101, "fatal signal SIGABRT", false},
        ChildCase{"raise-SIGTRAP", 101, "fatal signal SIGTRAP", false},
        ChildCase{"raise-SIGSYS", 101, "fatal signal SIGSYS", false},
        ChildCase{"glib-error", 101, "fatal signal SIGTRAP( at address .*)?", false},
        ChildCase{"abort", 101, "fatal signal SIGABRT", false},
        ChildCase{"spawner-SIGSEGV", 101, "fatal signal SIGSEGV", false},
        ChildCase{"bad-write", 101, "fatal signal SIGSEGV at address 0x[0-9a-f]+", false},
        ChildCase{"stack-overflow", 101, "fatal signal SIGSEGV at address 0x[0-9a-f]+", false},
        ChildCase{"thread-stack-overflow", 101, "fatal signal SIGSEGV at address 0x[0-9a-f]+",
                  false},
        ChildCase{"sized-thread-stack-overflow", 101, "fatal signal SIGSEGV at address 0x[0-9a-f]+",
                  false}),
    [](const ::testing::TestParamInfo<ChildCase>& info) {
      // gtest parameter names may contain only letters, digits and underscores, so "raise-SIGSEGV"
      // becomes "raise_SIGSEGV".
      std::string name;
      for (char ch : info.param.mode)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Single-run child tests that need checks the parameterized table cannot express.
class CrashChildJobTest : public CrashDirTest {};

TEST_F(CrashChildJobTest, AFaultWhileReportingStillEndsWith101) {
  // The panic is reported, the previous handler then faults: that fault is
  // reported too, and the fault inside its own report ends the process.
  const ChildResult child = run_child("fault-in-previous", log_dir(), dir_.path());
  // Two reports are expected: the panic first, then the fault raised by the previous hook. A
  // further fault inside that second report ends the process without a third.
  EXPECT_EQ(child.exit_code, 101) << child.err;
  std::vector<std::string> messages;
  for (const auto& path : diag::list_crash_reports()) {
    messages.push_back(json::parse(read_file(path))["details"]["message"]);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "queue 3 is in state draining");
  EXPECT_TRUE(messages[1].starts_with("fatal signal SIGSEGV at address 0x")) << messages[1];
}

TEST_F(CrashChildJobTest, AHangWhileHandlingASignalIsEndedByTheWatchdog) {
  // The previous handler hangs while a signal is being handled; the watchdog must still end the
  // child with 101 after one report, whose message carries no address.
  const ChildResult child = run_child("hang-in-previous", log_dir(), dir_.path());
  EXPECT_EQ(child.exit_code, 101) << child.err;
  const auto reports = diag::list_crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(read_file(reports[0]))["details"]["message"], "fatal signal SIGSEGV");
}

// Ended, or a zombie left to an init that does not reap.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST_F(CrashChildJobTest, AFatalGLibErrorEndsTheChildrenWithTheirGroups) {
  const ChildResult child = run_child("glib-error", log_dir(), dir_.path());
  EXPECT_EQ(child.exit_code, 101) << child.err;
  std::smatch pids;
  // The child prints the process IDs of its two children, which must end together with the helper.
  ASSERT_TRUE(std::regex_match(child.out, pids, std::regex("children=(\\d+) (\\d+)\n")))
      << child.out;
  for (const std::string pid : {pids[1].str(), pids[2].str()}) {
    bool gone = false;
    // Polls each PID for up to 200 × 10 ms = 2 s, and kills any survivor so it does not outlive
    // the test.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = process_gone(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << pid << " outlived the shell";
    if (!gone) ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_EQ(diag::list_crash_reports().size(), 1u);
}

TEST_F(CrashChildJobTest, AFailedJobIsRecordedAndTheProcessGoesOn) {
  // The failure inside the job is recorded but handled, so the helper prints the job's result and
  // exits 0 with one report and one panic event.
  const ChildResult child = run_child("job-panic", log_dir(), dir_.path());
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "job result: job failed\n");
  const auto reports = diag::list_crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(read_file(reports[0]))["details"]["message"], "job failed");
  EXPECT_EQ(events_named("panic").size(), 1u);
}

TEST_F(CrashChildJobTest, TwoThreadsFailingTogetherLeaveTwoReports) {
  const ChildResult child = run_child("two-jobs", log_dir(), dir_.path());
  EXPECT_EQ(child.exit_code, 0) << child.err;
  std::vector<std::string> messages;
  for (const auto& path : diag::list_crash_reports()) {
    messages.push_back(json::parse(read_file(path))["details"]["message"]);
  }
  // Sorted because which thread's report gets the earlier name depends on timing.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"job 0 failed", "job 1 failed"}));
  EXPECT_EQ(events_named("panic").size(), 2u);
}

}  // namespace
