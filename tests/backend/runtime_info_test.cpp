#include "backend/runtime_info.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "backend_test_support.h"

namespace velmar::backend::testing {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<BackendInfo> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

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
        ParseCase{"non_ascii_token", "{\"host\":\"::1\",\"port\":1,\"token\":\"t\xC3\xA9\"}",
                  BackendInfo{"::1", 1, "t\xC3\xA9", std::nullopt}},
        ParseCase{"escaped_strings", R"({"host":"127.0.0.1","port":1,"token":"a\"b\u00e9"})",
                  BackendInfo{"127.0.0.1", 1, "a\"b\xC3\xA9", std::nullopt}},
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
                  BackendInfo{"127.0.0.1", 1, std::string("a\0b", 3), std::nullopt}},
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
  EXPECT_EQ(read_runtime_info(dir.path()), std::nullopt) << "a directory";
  const std::string valid = R"({"host":"127.0.0.1","port":1,"token":"t"})";
  const auto big = dir.write("big.json", valid + std::string(kRuntimeFileMaxBytes, ' '));
  EXPECT_EQ(read_runtime_info(big), std::nullopt);
}

TEST(RuntimeFileTest, ToJsonKeepsFieldOrderAndLeavesOutAMissingPid) {
  EXPECT_EQ(to_json(BackendInfo{"127.0.0.1", 8080, "tok", 77}).dump(),
            R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":77})");
  EXPECT_EQ(to_json(BackendInfo{"127.0.0.1", 8080, "tok", std::nullopt}).dump(),
            R"({"host":"127.0.0.1","port":8080,"token":"tok"})");
}

// --- wait_for_runtime_info -------------------------------------------------

constexpr const char* kValid = R"({"host":"127.0.0.1","port":9,"token":"tok"})";

TEST(WaitForRuntimeInfoTest, APresentFileIsReadAtOnce) {
  TempDir dir;
  const auto path = dir.write("rt.json", kValid);
  FakeClock clock;
  EXPECT_EQ(wait_for_runtime_info(path, kRuntimeInfoTimeout, clock), record(9));
  EXPECT_EQ(clock.sleep_count(), 0u);
}

TEST(WaitForRuntimeInfoTest, NoFileGivesNothingAfterThirtySecondsIn150MsSteps) {
  TempDir dir;
  FakeClock clock;
  EXPECT_EQ(wait_for_runtime_info(dir / "rt.json", kRuntimeInfoTimeout, clock), std::nullopt);
  EXPECT_EQ(clock.sleep_count(), 200u);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(30));
}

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
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= GetParam().written_at && !std::filesystem::exists(path)) {
      dir.write("rt.json", GetParam().content);
    }
  };
  const auto got = wait_for_runtime_info(path, kRuntimeInfoTimeout, clock);
  EXPECT_EQ(got.has_value(), GetParam().found);
  EXPECT_EQ(clock.elapsed(), GetParam().ends_at);
}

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
  const auto path = dir.write("rt.json", R"({"host":"127.0.0.1","port":)");
  FakeClock clock;
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 3s) dir.write("rt.json", kValid);
  };
  EXPECT_EQ(wait_for_runtime_info(path, kRuntimeInfoTimeout, clock), record(9));
  EXPECT_EQ(clock.elapsed(), 3s);
}

// --- await_backend_ready ---------------------------------------------------

TEST(AwaitBackendReadyTest, StoresTheRecordAndLogsReady) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  const auto pid = shell.child_pid();
  clock.on_sleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 10s) shell.dir().write("data/backend-runtime.json", kValid);
  };
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "help text");
  EXPECT_EQ(shell.info(), record(9));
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
  shell.dir().write("data/backend-runtime.json", kValid);
  {
    auto guard = shell.state().info_lock.lock();
    shell.state().info = BackendInfo{"10.0.0.1", 1, "old", 5};
  }
  await_backend_ready(shell.app, shell.runtime_file(), "python:python3", "help");
  EXPECT_EQ(shell.info(), record(9));
}

TEST(AwaitBackendReadyTest, ATimeoutLogsTheHelpAndEndsTheChild) {
  FakeClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  const auto pid = shell.child_pid();
  ASSERT_TRUE(pid.has_value());
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "the help\n  text");
  EXPECT_EQ(events_named("sidecar_no_runtime_info"),
            (std::vector<json>{json{{"backend", "sidecar:/x"}, {"help", "the help\n  text"}}}));
  EXPECT_TRUE(events_named("backend_ready").empty());
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_EQ(shell.info(), std::nullopt);
  EXPECT_TRUE(shell.app.emitted().empty()) << "the page is not told";
  EXPECT_EQ(clock.elapsed(), 30s);
}

TEST(AwaitBackendReadyTest, AnInvalidFileForThirtySecondsIsTreatedAsMissing) {
  FakeClock clock;
  ShellFixture shell(clock, "invalid");
  shell.dir().write("data/backend-runtime.json", R"({"host":"127.0.0.1","port":"1","token":"t"})");
  await_backend_ready(shell.app, shell.runtime_file(), "sidecar:/x", "h");
  EXPECT_EQ(events_named("sidecar_no_runtime_info").size(), 1u);
  EXPECT_EQ(shell.info(), std::nullopt);
}

}  // namespace
}  // namespace velmar::backend::testing
