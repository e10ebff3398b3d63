/*
 * Tests the backend runtime record: read_runtime_info's parsing rules and size limits, to_json's
 * output, wait_for_runtime_info's polling, clear_runtime_file, and how await_backend_ready accepts
 * a record, refuses it or gives up. Waits run on a FakeClock whose on_sleep hook writes or
 * rewrites the file at a chosen elapsed time, so timings are exact and no real time passes.
 * ShellFixture launches a child without a supervisor, and each await test then checks the stored
 * info, the logged events and whether the child was ended. Tests that need a second user skip
 * unless run as root.
 */
#include "backend/runtime_info.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>

#include "backend_test_support.h"

namespace velmar::backend::testing {
namespace {

// One parse case: name labels the test, text is the whole file, and expected is nullopt where the
// file must be refused.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<BackendInfo> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds the record most cases expect, with the fixed host and token and an optional pid.
BackendInfo record(std::uint16_t port, std::optional<std::uint32_t> pid = std::nullopt) {
  return BackendInfo{"127.0.0.1", port, "tok", pid};
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheFileByTheRules) {
  TempDir dir;
  const auto path = dir.write("backend-runtime.json", GetParam().text);
  EXPECT_EQ(read_runtime_info(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeFile, ParseTest,
    ::testing::Values(
        ParseCase{"complete", R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":4242})",
                  record(8080, 4242)},
        ParseCase{"no_pid", R"({"host":"127.0.0.1","port":8080,"token":"tok"})", record(8080)},
        ParseCase{"pid_null", R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":null})",
                  record(8080)},
        ParseCase{"key_order_free", R"({"token":"tok","pid":1,"port":1,"host":"127.0.0.1"})",
                  record(1, 1)},
        ParseCase{"extra_keys_ignored",
                  R"({"host":"127.0.0.1","port":8080,"token":"tok","version":"1.2",)"
                  R"("nested":{"a":[1,{"b":null}],"a":2},"flag":true})",
                  record(8080)},
        ParseCase{"white_space_around",
                  " \n\t{ \"host\" : \"127.0.0.1\" , \"port\" : 8080 , "
                  "\"token\" : \"tok\" }\r\n  ",
                  record(8080)},
        ParseCase{"port_zero", R"({"host":"127.0.0.1","port":0,"token":"tok"})", record(0)},
        ParseCase{"port_max", R"({"host":"127.0.0.1","port":65535,"token":"tok"})", record(65535)},
        ParseCase{"pid_max", R"({"host":"127.0.0.1","port":1,"token":"tok","pid":4294967295})",
                  record(1, 4294967295u)},
        // The token goes into every request head: any JSON string but one
        // holding a control character, which could end a header line.
        ParseCase{"non_ascii_token", "{\"host\":\"::1\",\"port\":1,\"token\":\"t\xC3\xA9\"}",
                  BackendInfo{"::1", 1, "t\xC3\xA9", std::nullopt}},
        ParseCase{"escaped_non_ascii_token", R"({"host":"127.0.0.1","port":1,"token":"a\u00e9"})",
                  BackendInfo{"127.0.0.1", 1, "a\xC3\xA9", std::nullopt}},
        ParseCase{"astral_token", R"({"host":"127.0.0.1","port":1,"token":"\ud83d\ude00"})",
                  BackendInfo{"127.0.0.1", 1, "\xF0\x9F\x98\x80", std::nullopt}},
        ParseCase{"token_with_space", R"({"host":"127.0.0.1","port":1,"token":"tok x"})",
                  BackendInfo{"127.0.0.1", 1, "tok x", std::nullopt}},
        ParseCase{"token_empty", R"({"host":"127.0.0.1","port":1,"token":""})",
                  BackendInfo{"127.0.0.1", 1, "", std::nullopt}},
        ParseCase{"token_next_to_the_controls",
                  R"({"host":"127.0.0.1","port":1,"token":"\u0020~\u00a0"})",
                  BackendInfo{"127.0.0.1", 1, " ~\xC2\xA0", std::nullopt}},
        ParseCase{"token_with_cr_lf",
                  R"({"host":"127.0.0.1","port":1,"token":"tok\r\nX-Injected: 1"})", std::nullopt},
        ParseCase{"token_with_cr", R"({"host":"127.0.0.1","port":1,"token":"tok\rx"})",
                  std::nullopt},
        ParseCase{"token_with_lf", R"({"host":"127.0.0.1","port":1,"token":"tok\nx"})",
                  std::nullopt},
        ParseCase{"token_with_nul", R"({"host":"127.0.0.1","port":1,"token":"tok\u0000x"})",
                  std::nullopt},
        ParseCase{"token_with_tab", R"({"host":"127.0.0.1","port":1,"token":"tok\tx"})",
                  std::nullopt},
        ParseCase{"token_with_unit_separator",
                  R"({"host":"127.0.0.1","port":1,"token":"tok\u001f"})", std::nullopt},
        ParseCase{"token_with_del", R"({"host":"127.0.0.1","port":1,"token":"tok\u007f"})",
                  std::nullopt},
        ParseCase{"token_with_next_line", R"({"host":"127.0.0.1","port":1,"token":"tok\u0085"})",
                  std::nullopt},
        ParseCase{
            "token_of_every_visible_character",
            R"({"host":"127.0.0.1","port":1,"token":"!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"})",
            BackendInfo{"127.0.0.1", 1, "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", std::nullopt}},
        ParseCase{"port_70000", R"({"host":"127.0.0.1","port":70000,"token":"tok"})", std::nullopt},
        ParseCase{"port_negative", R"({"host":"127.0.0.1","port":-1,"token":"tok"})", std::nullopt},
        ParseCase{"port_as_text", R"({"host":"127.0.0.1","port":"8080","token":"tok"})",
                  std::nullopt},
        ParseCase{"port_as_float", R"({"host":"127.0.0.1","port":8080.0,"token":"tok"})",
                  std::nullopt},
        ParseCase{"port_with_exponent", R"({"host":"127.0.0.1","port":8e3,"token":"tok"})",
                  std::nullopt},
        ParseCase{"port_huge", R"({"host":"127.0.0.1","port":18446744073709551616,"token":"t"})",
                  std::nullopt},
        ParseCase{"port_null", R"({"host":"127.0.0.1","port":null,"token":"tok"})", std::nullopt},
        ParseCase{"port_missing", R"({"host":"127.0.0.1","token":"tok"})", std::nullopt},
        ParseCase{"host_missing", R"({"port":1,"token":"tok"})", std::nullopt},
        ParseCase{"host_number", R"({"host":127,"port":1,"token":"tok"})", std::nullopt},
        ParseCase{"token_missing", R"({"host":"127.0.0.1","port":1})", std::nullopt},
        ParseCase{"token_null", R"({"host":"127.0.0.1","port":1,"token":null})", std::nullopt},
        ParseCase{"token_twice", R"({"host":"127.0.0.1","port":1,"token":"a","token":"b"})",
                  std::nullopt},
        ParseCase{"token_twice_once_escaped",
                  R"({"host":"127.0.0.1","port":1,"token":"a","\u0074oken":"b"})", std::nullopt},
        ParseCase{"port_twice_same_value", R"({"host":"127.0.0.1","port":1,"port":1,"token":"a"})",
                  std::nullopt},
        ParseCase{"extra_key_twice", R"({"host":"127.0.0.1","port":1,"token":"a","x":1,"x":2})",
                  std::nullopt},
        ParseCase{"pid_negative", R"({"host":"127.0.0.1","port":1,"token":"tok","pid":-1})",
                  std::nullopt},
        ParseCase{"pid_too_large",
                  R"({"host":"127.0.0.1","port":1,"token":"tok","pid":4294967296})", std::nullopt},
        ParseCase{"pid_as_text", R"({"host":"127.0.0.1","port":1,"token":"tok","pid":"12"})",
                  std::nullopt},
        ParseCase{"text_after_object", R"({"host":"127.0.0.1","port":1,"token":"tok"}x)",
                  std::nullopt},
        ParseCase{"second_object_after", R"({"host":"127.0.0.1","port":1,"token":"tok"}{})",
                  std::nullopt},
        ParseCase{
            "nul_after_object",
            std::string(R"({"host":"127.0.0.1","port":1,"token":"t"})") + std::string(1, '\0'),
            std::nullopt},
        ParseCase{"nul_then_text",
                  std::string(R"({"host":"127.0.0.1","port":1,"token":"t"})") +
                      std::string(1, '\0') + "garbage",
                  std::nullopt},
        ParseCase{"raw_nul_inside_token",
                  std::string(R"({"host":"127.0.0.1","port":1,"token":"a)") + std::string(1, '\0') +
                      "b\"}",
                  std::nullopt},
        ParseCase{"escaped_nul_inside_token", R"({"host":"127.0.0.1","port":1,"token":"a\u0000b"})",
                  std::nullopt},
        ParseCase{"invalid_utf8_in_token", "{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"\xff\"}",
                  std::nullopt},
        ParseCase{"invalid_utf8_in_ignored_value",
                  "{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"t\",\"x\":\"\xc3(\"}",
                  std::nullopt},
        ParseCase{"lone_surrogate_escape", R"({"host":"127.0.0.1","port":1,"token":"\ud800"})",
                  std::nullopt},
        ParseCase{"byte_order_mark",
                  "\xEF\xBB\xBF{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"t\"}", std::nullopt},
        ParseCase{"truncated", R"({"host":"127.0.0.1","port":1,"tok)", std::nullopt},
        ParseCase{"empty", "", std::nullopt},
        ParseCase{"comment", R"({"host":"127.0.0.1","port":1,"token":"t"} // done)", std::nullopt},
        ParseCase{"trailing_comma", R"({"host":"127.0.0.1","port":1,"token":"t",})", std::nullopt},
        ParseCase{"array", R"([{"host":"127.0.0.1","port":1,"token":"t"}])", std::nullopt},
        ParseCase{"string", R"("127.0.0.1")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeFileTest, MissingUnreadableOrHugeFilesGiveNothing) {
  TempDir dir;
  EXPECT_EQ(read_runtime_info(dir / "missing.json"), std::nullopt);
  // A directory is not a readable record either.
  EXPECT_EQ(read_runtime_info(dir.path()), std::nullopt) << "a directory";
  const std::string valid = R"({"host":"127.0.0.1","port":1,"token":"t"})";
  // Padding a valid record with kRuntimeFileMaxBytes spaces puts it over the limit; trailing
  // whitespace alone is accepted, so only the size causes this refusal.
  const auto big = dir.write("big.json", valid + std::string(kRuntimeFileMaxBytes, ' '));
  EXPECT_EQ(read_runtime_info(big), std::nullopt);
}

// A record that cannot be there for a reason of the user's own (a file of
// theirs where its folder goes) is simply not there yet: nothing to refuse.
TEST(RuntimeFileTest, AFileOfTheUsersOwnInTheFoldersWayIsNoRefusal) {
  TempDir dir;
  const auto in_the_way = dir.write("data", "mine");
  // The path runs through a regular file where a folder should be; read_runtime_file gives neither
  // a record nor any refusal text.
  const RuntimeRead read = read_runtime_file(in_the_way / "backend-runtime.json");
  EXPECT_EQ(read.info, std::nullopt);
  EXPECT_EQ(read.refusal, "");
}

TEST(RuntimeFileTest, ToJsonKeepsFieldOrderAndLeavesOutAMissingPid) {
  EXPECT_EQ(to_json(BackendInfo{"127.0.0.1", 8080, "tok", 77}).dump(),
            R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":77})");
  // A nullopt pid drops the key instead of writing null.
  EXPECT_EQ(to_json(BackendInfo{"127.0.0.1", 8080, "tok", std::nullopt}).dump(),
            R"({"host":"127.0.0.1","port":8080,"token":"tok"})");
}

// --- wait_for_runtime_info -------------------------------------------------

constexpr const char* kValid = R"({"host":"127.0.0.1","port":9,"token":"tok"})";

TEST(WaitForRuntimeInfoTest, APresentFileIsReadAtOnce) {
  TempDir dir;
  const auto path = dir.write("rt.json", kValid);
  FakeClock clock;
  // The file is read before any sleep, so a valid record that is already present costs no clock
  // step.
  EXPECT_EQ(wait_for_runtime_info(path, kRuntimeInfoTimeout, clock), record(9));
  EXPECT_EQ(clock.sleep_count(), 0u);
}

TEST(WaitForRuntimeInfoTest, NoFileGivesNothingAfterThirtySecondsIn150MsSteps) {
  TempDir dir;
  FakeClock clock;
  // 200 steps of 150 ms make exactly 30 s, and the wait returns nothing after the last one.
  EXPECT_EQ(wait_for_runtime_info(dir / "rt.json", kRuntimeInfoTimeout, clock), std::nullopt);
  EXPECT_EQ(clock.sleep_count(), 200u);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(30));
}

// written_at is when on_sleep creates the file, found is whether the wait returns a record, and
// ends_at is the clock's elapsed time when it returns.
struct AppearCase {
  const char* name;
  std::chrono::milliseconds written_at;
  std::string content;
  bool found;
  std::chrono::milliseconds ends_at;
};

void PrintTo(const AppearCase& c, std::ostream* os) {
  *os << c.name;
}

class AppearTest : public ::testing::TestWithParam<AppearCase> {};

TEST_P(AppearTest, FileWrittenDuringTheWait) {
  TempDir dir;
  const auto path = dir / "rt.json";
  FakeClock clock;
  // on_sleep runs with the elapsed time after each step; the exists check writes the file only
  // once, at the first step reaching written_at.
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= GetParam().written_at && !std::filesystem::exists(path)) {
      dir.write("rt.json", GetParam().content);
    }
  };
  const auto got = wait_for_runtime_info(path, kRuntimeInfoTimeout, clock);
  EXPECT_EQ(got.has_value(), GetParam().found);
  EXPECT_EQ(clock.elapsed(), GetParam().ends_at);
}

// 29 850 ms is the 199th step, the last one followed by a read; at 30 s the 200th step writes the
// file but no read follows, so the wait ends empty. An invalid record is read after every step yet
// never accepted, so the wait runs the full 30 s.
INSTANTIATE_TEST_SUITE_P(Timing, AppearTest,
                         ::testing::Values(
                             // 67 steps of 150 ms are the first to reach 10 s.
                             AppearCase{"after_ten_seconds", 10s, kValid, true, 10'050ms},
                             AppearCase{"at_the_last_try", 29'850ms, kValid, true, 29'850ms},
                             AppearCase{"too_late", 30s, kValid, false, 30s},
                             AppearCase{"stays_invalid", 1s,
                                        R"({"host":"127.0.0.1","port":70000,"token":"t"})", false,
                                        30s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitForRuntimeInfoTest, AnInvalidFileIsReadAgainUntilItIsValid) {
  TempDir dir;
  // Starts as a truncated record, which is refused but read again after each step.
  const auto path = dir.write("rt.json", R"({"host":"127.0.0.1","port":)");
  FakeClock clock;
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 3s) dir.write("rt.json", kValid);
  };
  EXPECT_EQ(wait_for_runtime_info(path, kRuntimeInfoTimeout, clock), record(9));
  // 3 s is 20 steps; the valid record is taken at the first read after it is written.
  EXPECT_EQ(clock.elapsed(), 3s);
}

// --- await_backend_ready ---------------------------------------------------

// The record a backend with this pid writes.
std::string valid_from(std::uint32_t pid) {
  // Doubled braces are literal braces in fmt, so only {} takes the pid.
  return fmt::format(R"({{"host":"127.0.0.1","port":9,"token":"tok","pid":{}}})", pid);
}

TEST(AwaitBackendReadyTest, StoresTheRecordAndLogsReady) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  const auto pid = shell.child_pid();
  ASSERT_TRUE(pid.has_value());
  // The record appears after 10 s and names the launched child's pid, so it passes the pid check.
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 10s) shell.dir().write("data/backend-runtime.json", valid_from(*pid));
  };
  // The label passed here is what the ready event carries.
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "help text");
  EXPECT_EQ(shell.info(), record(9, *pid));
  EXPECT_EQ(events_named("backend_ready"), (std::vector<json>{json{{"backend", "sidecar:/x"}}}));
  EXPECT_TRUE(events_named("sidecar_no_runtime_info").empty());
  EXPECT_EQ(shell.child_pid(), pid) << "the child is left alone";
  EXPECT_TRUE(shell.app.emitted().empty());
  EXPECT_EQ(read_file(diagnostics::event_log_path()).find("\"tok\""), std::string::npos)
      << "the token is never logged";
}

TEST(AwaitBackendReadyTest, ReplacesARecordStoredMeanwhile) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  const auto pid = shell.child_pid();
  ASSERT_TRUE(pid.has_value());
  shell.dir().write("data/backend-runtime.json", valid_from(*pid));
  {
    auto guard = shell.state().info_lock.lock();
    // Set directly under info_lock without store_info, so the only store info_stored counts is
    // await_backend_ready's, giving generation 1.
    shell.state().info = BackendInfo{"10.0.0.1", 1, "old", 5};
  }
  await_backend_ready(shell.app, shell.runtime_file(), "python:python3", "help");
  EXPECT_EQ(shell.info(), record(9, *pid));
  EXPECT_EQ(shell.state().info_stored.generation(), 1u) << "get_backend_info's waits are woken";
}

// A record that is not the started backend's: one left by an earlier run
// (whose file set-up could not delete, as in a read-only data folder), one
// naming no process, and one no backend can be behind. Each is refused with
// its reason, logged once however often it is read, and the watcher gives up.
struct ForeignRecordCase {
  const char* name;
  // Builds the file text from the launched child's pid and the reaped pid.
  std::function<std::string(std::uint32_t child, std::uint32_t dead)> record;
  // Builds the expected reason, which the event prefixes with the path and ": ".
  std::function<std::string(std::uint32_t child, std::uint32_t dead)> reason;
  // False skips the launch, so child stays 0 and no backend runs.
  bool with_child = true;
};

void PrintTo(const ForeignRecordCase& c, std::ostream* os) {
  *os << c.name;
}

class ForeignRecordTest : public ::testing::TestWithParam<ForeignRecordCase> {};

TEST_P(ForeignRecordTest, IsRefusedWithItsReason) {
  // A process that has ended and been reaped: its id names no one now.
  auto ended = platform::os::ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  // The pid is read before wait, which reaps the process.
  const std::uint32_t dead = ended->pid();
  ASSERT_EQ(ended->wait().value(), 0);

  FakeClock clock;
  ShellFixture shell(clock, "never");
  // Stays 0 without a launch, which also skips the liveness check at the end.
  std::uint32_t child = 0;
  if (GetParam().with_child) {
    shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
    child = shell.child_pid().value();
  }
  shell.dir().write("data/backend-runtime.json", GetParam().record(child, dead));
  // The file is there from the start, so every read during the wait sees the same foreign record.
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h");

  EXPECT_EQ(shell.info(), std::nullopt);
  EXPECT_EQ(events_named("sidecar_runtime_refused"),
            (std::vector<json>{json{{"path", shell.runtime_file().string()},
                                    {"reason", shell.runtime_file().string() + ": " +
                                                   GetParam().reason(child, dead)}}}));
  // A refusal ends like a timeout: one no-runtime-info event and no ready event.
  EXPECT_EQ(events_named("sidecar_no_runtime_info").size(), 1u);
  EXPECT_TRUE(events_named("backend_ready").empty());
  // The token of the control-character case must not reach the event log, not even inside the
  // refusal.
  EXPECT_EQ(read_file(diagnostics::event_log_path()).find("s3cret"), std::string::npos);
  // When a child was launched, giving up stops it.
  if (child != 0) EXPECT_FALSE(process_alive(child)) << "given up as a backend that never reported";
}

INSTANTIATE_TEST_SUITE_P(
    Records, ForeignRecordTest,
    ::testing::Values(
        ForeignRecordCase{"left_by_an_earlier_backend",
                          [](std::uint32_t, std::uint32_t dead) { return valid_from(dead); },
                          [](std::uint32_t child, std::uint32_t dead) {
                            return fmt::format(
                                "the record names process {}, not the backend started (process {})",
                                dead, child);
                          }},
        // The token itself is never logged: only what is wrong with it.
        ForeignRecordCase{
            "with_a_token_that_breaks_the_request_head",
            [](std::uint32_t child, std::uint32_t) {
              // Names the live child, so only the token's control characters cause the refusal.
              return fmt::format(
                  R"({{"host":"127.0.0.1","port":9,"token":"s3cret\r\nX: 1","pid":{}}})", child);
            },
            [](std::uint32_t, std::uint32_t) {
              return std::string("the record's token holds a control character");
            }},
        ForeignRecordCase{"naming_this_shell",
                          [](std::uint32_t, std::uint32_t) { return valid_from(::getpid()); },
                          [](std::uint32_t child, std::uint32_t) {
                            // The test process is alive but is not the child, so a live pid alone
                            // does not pass.
                            return fmt::format(
                                "the record names process {}, not the backend started (process {})",
                                ::getpid(), child);
                          }},
        ForeignRecordCase{"with_no_backend_running",
                          [](std::uint32_t, std::uint32_t dead) { return valid_from(dead); },
                          [](std::uint32_t, std::uint32_t dead) {
                            // With no child stored, the reason says no backend runs instead of
                            // comparing pids.
                            return fmt::format("the record names process {}, and no backend runs",
                                               dead);
                          },
                          /*with_child=*/false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no pid in the record there is nothing to compare, so it is taken on the first read.
TEST(AwaitBackendReadyTest, AcceptsARecordWithoutPid) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  shell.dir().write("data/backend-runtime.json", kValid);
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h");
  EXPECT_EQ(shell.info(), record(9));
  EXPECT_EQ(events_named("backend_ready").size(), 1u);
  EXPECT_TRUE(events_named("sidecar_runtime_refused").empty());
}

// The record left by an earlier run whose file could not be deleted before
// the launch: with no pid to tell it by, its file does. Once the new backend
// writes its own (in place, or by renaming a new file over it) it is taken.
TEST(AwaitBackendReadyTest, ARecordLeftFromBeforeTheLaunchIsRefusedUntilItChanges) {
  // Both ways of replacing the file must change its stamp: rewriting its bytes in place, and
  // renaming a new file over it.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "renamed over");
    FakeClock clock;
    ShellFixture shell(clock, "never");
    const auto file = shell.dir().write("data/backend-runtime.json", kValid);
    // The stamp is taken before launch, the way set-up notes a file it could not delete.
    const LeftOverFile left_over = platform::os::file_stamp(file).value();
    shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
    clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
      // Only the step that lands exactly on 3 s writes, so the file changes once.
      if (elapsed != 3s) return;
      const std::string fresh = R"({"host":"127.0.0.1","port":10,"token":"new"})";
      if (in_place) {
        ASSERT_TRUE(platform::os::write_file_bytes(file, fresh).has_value());
      } else {
        ASSERT_TRUE(platform::os::replace_file_bytes(file, fresh).has_value());
      }
    };
    // left_over makes await_backend_ready refuse the file while its stamp still matches.
    await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h", left_over);
    EXPECT_EQ(shell.info(), (BackendInfo{"127.0.0.1", 10, "new", std::nullopt}));
    // The changed file is taken at the first read after 3 s, 20 steps in.
    EXPECT_EQ(clock.elapsed(), 3s);
    // Twenty reads of the unchanged file, at 0 ms through 2850 ms, still give a single refusal
    // event.
    EXPECT_EQ(events_named("sidecar_runtime_refused"),
              (std::vector<json>{
                  json{{"path", shell.runtime_file().string()},
                       {"reason", shell.runtime_file().string() +
                                      ": the file was there before the backend started and has not "
                                      "changed since"}}}));
  }
}

TEST(AwaitBackendReadyTest, ARecordLeftFromBeforeTheLaunchThatNeverChangesIsNeverTaken) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  const auto file = shell.dir().write("data/backend-runtime.json", kValid);
  const LeftOverFile left_over = platform::os::file_stamp(file).value();
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  // Unchanged for the whole 30 s, the file is refused on every read and the wait times out.
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h", left_over);
  EXPECT_EQ(shell.info(), std::nullopt);
  EXPECT_EQ(events_named("sidecar_no_runtime_info").size(), 1u);
  EXPECT_EQ(shell.child_pid(), std::nullopt) << "given up as a backend that never reported";
}

// Clearing before a launch notes a file only when it could not be deleted, as
// in a folder the shell may read but not change.
TEST(ClearRuntimeFileTest, NotesOnlyAFileThatStays) {
  TempDir dir;
  const auto removable = dir.write("rt.json", kValid);
  // A file that can be deleted is removed and nothing is noted; a missing one also gives nothing.
  EXPECT_EQ(clear_runtime_file(removable), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(removable));
  EXPECT_EQ(clear_runtime_file(dir / "missing.json"), std::nullopt);

  // Giving a file to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user for a folder it cannot change";
  constexpr uid_t kOtherUser = 65534;
  const auto stays = dir.write("read-only/rt.json", kValid);
  ASSERT_EQ(::chown(stays.c_str(), kOtherUser, kOtherUser), 0);
  // The folder and file belong to the other user, and with the folder at 0555 not even its owner
  // can delete entries in it.
  ASSERT_EQ(::chown((dir / "read-only").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod((dir / "read-only").c_str(), 0555), 0);
  // Opens the temporary folder to others, so the process without root can reach read-only/.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Only the forked process gives up root, so the parent can still restore the folder's mode
  // afterwards.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit 90 marks a failed privilege drop, apart from exit 1 for a wrong result.
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
    // Deletion fails here, so the stamp clear_runtime_file returns must equal a fresh file_stamp
    // of the same file.
    const auto noted = clear_runtime_file(stays);
    const auto now = platform::os::file_stamp(stays);
    ::_exit(noted && now && *noted == *now ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(stays));
  ::chmod((dir / "read-only").c_str(), 0755);
}

// A backend whose launcher runs the server as a child of its own: the record
// names a process in the started child's group.
TEST(AwaitBackendReadyTest, AcceptsARecordFromTheChildsOwnGroup) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  // The shell starts sleep in the background, prints its pid and waits, so both the launcher and
  // its own child stay alive.
  auto launcher = platform::os::ChildProcess::spawn(
      {.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $!; wait"}});
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  auto out = launcher->take_stdout();
  std::string line;
  std::array<char, 32> buf;
  // Reads up to the first newline; a read of 0 bytes means the shell ended without printing, and
  // that fails the test.
  while (line.find('\n') == std::string::npos) {
    const auto n = out->read(buf).value();
    ASSERT_GT(n, 0u);
    line.append(buf.data(), n);
  }
  const auto server = static_cast<std::uint32_t>(std::stoul(line));
  const auto launcher_pid = launcher->pid();
  {
    auto guard = shell.state().child_lock.lock();
    // The launcher becomes the stored child, so refuse_unless_from_child judges records against
    // it.
    shell.state().child = std::move(*launcher);
  }
  // nullopt means accepted: the background server and the launcher pass, while the test's own pid
  // is refused.
  EXPECT_EQ(refuse_unless_from_child(shell.state(), record(9, server)), std::nullopt);
  EXPECT_EQ(refuse_unless_from_child(shell.state(), record(9, launcher_pid)), std::nullopt);
  EXPECT_NE(refuse_unless_from_child(shell.state(), record(9, ::getpid())), std::nullopt);
}

// The runtime file comes from another user, or lies where one could swap it:
// it is not read, whatever it holds, and the reason names the part at fault.
TEST(AwaitBackendReadyTest, ARuntimeFileOthersCouldHaveWrittenIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& data, const std::filesystem::path& file)> spoil;
    std::function<std::string(const std::filesystem::path& data, const std::filesystem::path& file)>
        reason;
  };
  // Each case spoils one thing about an otherwise valid record and gives the reason expected for
  // it.
  const std::vector<Case> cases = {
      {"file of another user",
       [](const auto&, const auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       [](const auto&, const auto& file) {
         return fmt::format("the file {} belongs to another user (uid 65534)", file.string());
       }},
      {"file others may write",
       [](const auto&, const auto& file) { ASSERT_EQ(::chmod(file.c_str(), 0666), 0); },
       [](const auto&, const auto& file) {
         return fmt::format("the file {} is writable by other users", file.string());
       }},
      {"folder others may write",
       [](const auto& data, const auto&) { ASSERT_EQ(::chmod(data.c_str(), 0777), 0); },
       [](const auto& data, const auto&) {
         return fmt::format("the folder {} is writable by other users", data.string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ShellFixture shell(clock, "never");
    shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
    // The record names the child, so only ownership or mode can cause the refusal.
    const auto file =
        shell.dir().write("data/backend-runtime.json", valid_from(*shell.child_pid()));
    // Reasons name resolved paths, so the expectations use the canonical data folder.
    const auto data = std::filesystem::canonical(shell.data_dir());
    c.spoil(data, file);
    await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h");
    EXPECT_EQ(shell.info(), std::nullopt);
    const auto canonical_file = data / "backend-runtime.json";
    // These refusals join path and reason with " is not safe to use: " instead of the ": " that
    // content refusals use.
    EXPECT_EQ(
        events_named("sidecar_runtime_refused"),
        (std::vector<json>{json{{"path", shell.runtime_file().string()},
                                {"reason", shell.runtime_file().string() + " is not safe to use: " +
                                               c.reason(data, canonical_file)}}}));
  }
}

TEST(AwaitBackendReadyTest, ATimeoutLogsTheHelpAndEndsTheChild) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  const auto pid = shell.child_pid();
  ASSERT_TRUE(pid.has_value());
  // The help text keeps its newline and indentation in the logged event.
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "the help\n  text");
  EXPECT_EQ(events_named("sidecar_no_runtime_info"),
            (std::vector<json>{json{{"backend", "sidecar:/x"}, {"help", "the help\n  text"}}}));
  EXPECT_TRUE(events_named("backend_ready").empty());
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_EQ(shell.info(), std::nullopt);
  EXPECT_TRUE(shell.app.emitted().empty()) << "the page is not told";
  // Giving up comes only after the full 30 s.
  EXPECT_EQ(clock.elapsed(), 30s);
}

TEST(AwaitBackendReadyTest, AnInvalidFileForThirtySecondsIsTreatedAsMissing) {
  FakeClock clock;
  ShellFixture shell(clock, "invalid");
  // The port is a string, so the file is well-formed JSON but fails the rules on every read.
  shell.dir().write("data/backend-runtime.json", R"({"host":"127.0.0.1","port":"1","token":"t"})");
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h");
  // A record that stays invalid for the whole wait ends like a missing one: one no-runtime-info
  // event and nothing stored.
  EXPECT_EQ(events_named("sidecar_no_runtime_info").size(), 1u);
  EXPECT_EQ(shell.info(), std::nullopt);
}

}  // namespace
}  // namespace velmar::backend::testing
