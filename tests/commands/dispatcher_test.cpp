// The dispatcher as the bridge sees it: which names it takes, how it takes
// page arguments, and the text of every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"

namespace velmar::commands::testing {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Line count written to backend.log for every table case. It is above the 500-line cap, so the
// 501, 1000 and huge `lines` cases can only pass if the tail is actually clamped.
constexpr int kBackendLogLines = 600;

std::string backend_log_lines(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::format("line {}", i);
  }
  return out;
}

// A recovery_info answer whose backend.log tail holds the last `n` of its lines.
MATCHER_P(HasBackendTailOf, n, fmt::format("a recovery answer with the last {} backend lines", n)) {
  // Parsing without exceptions makes malformed answer text a plain mismatch instead of a thrown
  // error inside the matcher.
  const auto parsed = json::parse(arg, nullptr, false);
  if (parsed.is_discarded()) return false;
  // The backend.log entry is expected at index 0 of `logs`; the recovery tests below rely on that
  // order as well.
  const auto& first = parsed.at("logs").at(0);
  const std::string expected =
      n == 0 ? std::string() : backend_log_lines(kBackendLogLines - n + 1, kBackendLogLines);
  *result_listener << "backend entry " << first.dump().substr(0, 200);
  // `present` must be true even for n = 0: a readable file stays present when no lines are asked
  // for.
  return first.at("name") == "backend.log" && first.at("present") == true &&
         first.at("tail") == expected;
}

// For example, missing("backend_request", "method") gives "invalid args `method` for command
// `backend_request`: command backend_request missing required key method".
std::string missing(const std::string& command, const std::string& key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// Same prefix as `missing`, followed by the type complaint, e.g. "expected a string, found 5".
std::string wrong(const std::string& command, const std::string& key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// [0,1,...,999] as compact JSON, and an argument object holding it under `key`.
std::string long_array_text() {
  // The ternary puts a comma before every element but the first. The result is about 3,900
  // characters, far beyond the 64-character quote prefix.
  std::string out = "[";
  for (int i = 0; i < 1000; ++i) out += fmt::format("{}{}", i ? "," : "", i);
  return out + "]";
}

// The doubled braces are fmt escapes, so long_array_args("path") yields {"path":[0,1,...,999]}.
std::string long_array_args(const std::string& key) {
  return fmt::format(R"({{"{}":{}}})", key, long_array_text());
}

// One row of the dispatcher table: the name and arguments sent, whether a connection record is
// stored first, and the answer expected.
struct InvocationCase {
  std::string label;
  std::string command;
  std::string args;  // JSON text of the page's argument value
  bool with_record;  // BackendState holds a connection record
  // Whether the dispatcher recognised the name; false means the bridge's own "not found" answer is
  // expected.
  bool handled;
  // The success flag of the answer; rejections and failures carry false with their text.
  bool ok;
  // A matcher rather than a string, so recovery rows can check the parsed tail while the others
  // compare exact text.
  Matcher<const std::string&> text;
  // Answered before dispatch returns: every main-thread command and every argument rejection.
  bool answered_on_return = true;
};

// Lets gtest print a failing parameter as its label instead of a byte dump.
std::ostream& operator<<(std::ostream& os, const InvocationCase& c) {
  return os << c.label;
}

// The exact text get_backend_info answers once the record stored by the table test is present. The
// record's fourth, empty optional field does not appear in it.
const std::string kRecord = R"({"host":"127.0.0.1","port":8765,"token":"tok"})";
// Shared prefix for every refused `lines` value. The value is quoted as JSON text, so 30.0 stays
// 30.0 and the string "30" keeps its quotes.
constexpr const char* kNonNegative = "expected a non-negative integer, found ";

std::vector<InvocationCase> invocation_cases() {
  const std::string rec = "recovery_info";
  const std::string req = "backend_request";
  // Unknown names are echoed verbatim between "Command " and " not found", so a trailing or
  // leading blank shows as a doubled space. The get_backend_info rows pass false last and so skip
  // the answered-on-return check.
  return {
      // Names are exact and case-sensitive; unknown ones are left to the bridge.
      {"unknown_upper_first_letter", "Crash_state", "{}", false, false, false,
       Eq("Command Crash_state not found")},
      {"unknown_upper_case", "GET_BACKEND_INFO", "{}", false, false, false,
       Eq("Command GET_BACKEND_INFO not found")},
      {"unknown_trailing_blank", "crash_state ", "{}", false, false, false,
       Eq("Command crash_state  not found")},
      {"unknown_leading_blank", " stop_engine", "{}", false, false, false,
       Eq("Command  stop_engine not found")},
      {"unknown_twenty_characters", "get_backend_info_now", "{}", false, false, false,
       Eq("Command get_backend_info_now not found")},
      {"unknown_empty", "", "{}", false, false, false, Eq("Command  not found")},
      {"plugin_key_left_to_bridge", "plugin:opener|open_url", R"({"url":"https://x"})", false,
       false, false, Eq("Command plugin:opener|open_url not found")},

      // backend_request: arguments in table order, before the record is looked at.
      {"request_without_method", req, R"({"path":"/health"})", true, true, false,
       Eq(missing(req, "method"))},
      {"request_method_null", req, R"({"method":null,"path":"/health"})", true, true, false,
       Eq(missing(req, "method"))},
      {"request_method_and_path_missing", req, "{}", false, true, false,
       Eq(missing(req, "method"))},
      {"request_args_not_an_object", req, "[]", false, true, false, Eq(missing(req, "method"))},
      {"request_without_path", req, R"({"method":"GET"})", true, true, false,
       Eq(missing(req, "path"))},
      {"request_path_5", req, R"({"method":"GET","path":5})", true, true, false,
       Eq(wrong(req, "path", "expected a string, found 5"))},
      {"request_method_number", req, R"({"method":1,"path":"/"})", true, true, false,
       Eq(wrong(req, "method", "expected a string, found 1"))},
      {"request_body_number", req, R"({"method":"POST","path":"/","body":7})", true, true, false,
       Eq(wrong(req, "body", "expected a string, found 7"))},
      {"request_not_ready", req, R"({"method":"GET","path":"/health"})", false, true, false,
       Eq("backend not ready")},
      {"request_not_ready_body_null", req, R"({"method":"GET","path":"/health","body":null})",
       false, true, false, Eq("backend not ready")},

      {"reveal_without_path", "reveal_path", "{}", false, true, false,
       Eq(missing("reveal_path", "path"))},
      {"reveal_path_5", "reveal_path", R"({"path":5})", false, true, false,
       Eq(wrong("reveal_path", "path", "expected a string, found 5"))},
      // A bad value is quoted by a short prefix only.
      {"reveal_path_long_array", "reveal_path", long_array_args("path"), false, true, false,
       Eq(wrong("reveal_path", "path",
                "expected a string, found " + long_array_text().substr(0, 64) + "..."))},
      {"archive_exporting_long_text", "choose_session_archive",
       R"({"exporting":")" + std::string(1000, 'x') + R"("})", false, true, false,
       Eq(wrong("choose_session_archive", "exporting",
                "expected a boolean, found \"" + std::string(63, 'x') + "..."))},
      {"reveal_path_null", "reveal_path", R"({"path":null})", false, true, false,
       Eq(missing("reveal_path", "path"))},

      // lines: absent and null give 30, at most 500.
      {"recovery_lines_absent", rec, "{}", false, true, true, HasBackendTailOf(30)},
      {"recovery_lines_null", rec, R"({"lines":null})", false, true, true, HasBackendTailOf(30)},
      {"recovery_lines_0", rec, R"({"lines":0})", false, true, true, HasBackendTailOf(0)},
      {"recovery_lines_1", rec, R"({"lines":1})", false, true, true, HasBackendTailOf(1)},
      {"recovery_lines_500", rec, R"({"lines":500})", false, true, true, HasBackendTailOf(500)},
      {"recovery_lines_501", rec, R"({"lines":501})", false, true, true, HasBackendTailOf(500)},
      {"recovery_lines_1000", rec, R"({"lines":1000})", false, true, true, HasBackendTailOf(500)},
      {"recovery_lines_huge", rec, R"({"lines":18446744073709551615})", false, true, true,
       HasBackendTailOf(500)},
      {"recovery_lines_minus_1", rec, R"({"lines":-1})", false, true, false,
       Eq(wrong(rec, "lines", std::string(kNonNegative) + "-1"))},
      {"recovery_lines_2_5", rec, R"({"lines":2.5})", false, true, false,
       Eq(wrong(rec, "lines", std::string(kNonNegative) + "2.5"))},
      {"recovery_lines_30_0", rec, R"({"lines":30.0})", false, true, false,
       Eq(wrong(rec, "lines", std::string(kNonNegative) + "30.0"))},
      {"recovery_lines_text", rec, R"({"lines":"30"})", false, true, false,
       Eq(wrong(rec, "lines", std::string(kNonNegative) + "\"30\""))},
      {"recovery_lines_true", rec, R"({"lines":true})", false, true, false,
       Eq(wrong(rec, "lines", std::string(kNonNegative) + "true"))},
      {"recovery_extra_keys_ignored", rec, R"({"lines":2,"app":{"x":1},"Lines":900})", false, true,
       true, HasBackendTailOf(2)},

      // Extra keys, even one named like a shell input, are not read.
      {"backend_info_extra_keys", "get_backend_info", R"({"app":"x","state":1,"wait":0})", true,
       true, true, Eq(kRecord), false},
      {"backend_info_args_null", "get_backend_info", "null", true, true, true, Eq(kRecord), false},

      // Unit results are null.
      {"acknowledge_crash_null", "acknowledge_crash", "{}", false, true, true, Eq("null")},
      {"stop_engine_null", "stop_engine", R"({"force":true})", false, true, true, Eq("null")},
      {"append_log_null", "append_frontend_log", R"({"line":"hello"})", false, true, true,
       Eq("null")},
      {"append_log_without_line", "append_frontend_log", "{}", false, true, false,
       Eq(missing("append_frontend_log", "line"))},
      {"append_log_line_number", "append_frontend_log", R"({"line":3})", false, true, false,
       Eq(wrong("append_frontend_log", "line", "expected a string, found 3"))},

      {"crash_state_default", "crash_state", "{}", false, true, true,
       Eq(R"({"crashed":false,"reports":0,"last_kind":null})")},
      {"engine_info_not_running", "get_engine_info", "{}", false, true, false,
       Eq("engine not running")},

      // choose_session_archive: the argument is refused before any dialog exists.
      {"archive_without_exporting", "choose_session_archive", "{}", false, true, false,
       Eq(missing("choose_session_archive", "exporting"))},
      {"archive_exporting_text", "choose_session_archive", R"({"exporting":"yes"})", false, true,
       false,
       Eq(wrong("choose_session_archive", "exporting", R"(expected a boolean, found "yes")"))},
      {"archive_exporting_number", "choose_session_archive", R"({"exporting":1})", false, true,
       false, Eq(wrong("choose_session_archive", "exporting", "expected a boolean, found 1"))},
  };
}

// Table-driven fixture: CommandsTest supplies shell_, dir_ and invoke, and the parameter interface
// feeds one InvocationCase per test.
class DispatcherTable : public CommandsTest,
                        public ::testing::WithParamInterface<InvocationCase> {};

TEST_P(DispatcherTable, AnswersAsListed) {
  const InvocationCase& c = GetParam();
  std::string log;
  // Each line ends in a newline, giving 600 lines. The tails compared against it carry no final
  // newline.
  for (int i = 1; i <= kBackendLogLines; ++i) log += fmt::format("line {}\n", i);
  // The log is written for every row, not only the recovery_info rows.
  dir_.write("logs/backend.log", log);
  // The host, port and token match kRecord; the optional fourth field is left empty.
  if (c.with_record) shell_.store_record({"127.0.0.1", 8765, "tok", std::nullopt});

  // Arguments are parsed as the bridge parses the page's text. They may be an array or null, not
  // only an object.
  const Invocation out = invoke(shell_.app, c.command, json::parse(c.args));

  EXPECT_EQ(out.handled, c.handled);
  // The on-return check is made only where the row asks for it; rows that set the flag false
  // accept either timing.
  if (c.handled) {
    if (c.answered_on_return) {
      EXPECT_TRUE(out.answered_on_return);
    }
  } else {
    // Even when the bridge answers an unknown name, the invocation still carries that answer,
    // which the assertion below requires for every row.
    EXPECT_FALSE(out.answered_on_return) << "an unknown name is answered by the bridge";
  }
  ASSERT_TRUE(out.answer.has_value());
  // The answer text is streamed so an unexpected success or failure shows what was said.
  EXPECT_EQ(out.answer->ok, c.ok) << out.answer->text;
  EXPECT_THAT(out.answer->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Invocations, DispatcherTable, ::testing::ValuesIn(invocation_cases()),
                         [](const auto& info) { return info.param.label; });

using Dispatcher = CommandsTest;

// The shell is built with a held crash state of three reports. Acknowledging renames the report
// file and empties the listing, yet crash_state still answers the value held since start-up.
TEST_F(Dispatcher, CrashStateAnswersTheHeldValueInFieldOrderEvenAfterAcknowledging) {
  Shell shell(time::system_clock(), diagnostics::CrashState{true, 3, "panic"});
  dir_.write("logs/crash/crash-20240101-000000000.json", "{}");
  const std::string expected = R"({"crashed":true,"reports":3,"last_kind":"panic"})";

  EXPECT_EQ(invoke(shell.app, "crash_state").answer->text, expected);
  const auto acknowledged = invoke(shell.app, "acknowledge_crash");
  EXPECT_EQ(acknowledged.answer->text, "null");
  // Acknowledging keeps the report and appends ".ack" to its name.
  EXPECT_TRUE(std::filesystem::exists(log_dir() / "crash/crash-20240101-000000000.json.ack"));
  EXPECT_TRUE(diagnostics::list_crash_reports().empty());
  EXPECT_EQ(invoke(shell.app, "crash_state").answer->text, expected);
}

// "é" is two UTF-8 bytes but one character. The expected 9,999 x's show the cut counts characters:
// cutting at 10,000 bytes would keep only 9,998.
TEST_F(Dispatcher, AppendFrontendLogWritesTheFirstTenThousandCharacters) {
  const std::string line = "é" + std::string(10'000, 'x');  // 10,001 characters
  const auto out = invoke(shell_.app, "append_frontend_log", {{"line", line}});
  ASSERT_TRUE(out.answer->ok);
  EXPECT_EQ(out.answer->text, "null");
  // The kept text is written with one newline appended.
  EXPECT_EQ(read_file(log_dir() / diagnostics::kFrontendFallbackFileName),
            "é" + std::string(9'999, 'x') + "\n");
}

TEST_F(Dispatcher, StopEngineAnswersNullAndEndsARunningEngine) {
  // A real child running `sleep` is placed in the engine state, so stopping must end and reap an
  // actual process.
  auto child = platform::os::ChildProcess::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = child->pid();
  {
    auto guard = shell_.engine->child_lock.lock();
    shell_.engine->child = std::move(*child);
  }
  const auto out = invoke(shell_.app, "stop_engine");
  EXPECT_TRUE(out.answered_on_return);
  EXPECT_EQ(out.answer->text, "null");
  EXPECT_FALSE(shell_.engine->child.has_value());
  // A zombie keeps its /proc entry. The entry's absence shows the child was both ended and waited
  // for.
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << "reaped and gone";
}

// With the record lock poisoned, any attempt to take it would panic. The missing-method answer
// with no captured panic shows arguments are checked first.
TEST_F(Dispatcher, BackendRequestArgumentsAreTakenBeforeAnyLock) {
  // A broken connection-record lock would be an internal failure if it were taken.
  PanicCapture panics;
  // Poisoning makes later acquisitions of this lock fail as a panic.
  poison(shell_.backend->info_lock);
  const auto out = invoke(shell_.app, "backend_request", {{"path", "/health"}});
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->text, missing("backend_request", "method"));
  EXPECT_TRUE(panics.messages().empty());
}

// get_backend_info runs as a job. Its panic on the poisoned lock becomes the answer
// "get_backend_info task panicked: <message>", and the panic is also reported once to the hook.
TEST_F(Dispatcher, GetBackendInfoWhoseJobFailsAnswersTaskPanicked) {
  PanicCapture panics;
  poison(shell_.backend->info_lock);
  const auto out = invoke(shell_.app, "get_backend_info");
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->text,
            "get_backend_info task panicked: the backend state lock was poisoned by a holder that "
            "failed");
  // The failure went through the hook (the crash handler's place) as well.
  EXPECT_THAT(panics.messages(), ::testing::ElementsAre(HasSubstr("poisoned")));
}

// restart_backend takes the launch lock. Its failure text is labelled "restart", not with the
// command name.
TEST_F(Dispatcher, RestartBackendWhoseJobFailsAnswersTaskPanicked) {
  PanicCapture panics;
  poison(shell_.backend->launch_lock);
  const auto out = invoke(shell_.app, "restart_backend");
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_THAT(out.answer->text, StartsWith("restart task panicked: "));
  EXPECT_THAT(out.answer->text, HasSubstr("poisoned"));
  // Exactly one hook call: the job failure is reported once, not again by the dispatcher.
  EXPECT_EQ(panics.messages().size(), 1u);
}

// With no launch context ever stored, the answer is a refusal with this fixed text.
TEST_F(Dispatcher, RestartBackendNeverStartedAnswersItsText) {
  const auto out = invoke(shell_.app, "restart_backend");
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->text, "the backend was never started, so there is nothing to restart");
}

// On an empty config dir, nothing is backed up or removed. With both files present, config.json is
// copied to config.json.bak-<suffix> and mcp-tokens.json is listed as removed.
TEST_F(Dispatcher, ResetAppConfigAnswersTheResultRecord) {
  EXPECT_EQ(invoke(shell_.app, "reset_app_config").answer->text, R"({"backup":null,"removed":[]})");

  dir_.write("config/config.json", "{}");
  dir_.write("config/mcp-tokens.json", "{}");
  const auto out = invoke(shell_.app, "reset_app_config");
  ASSERT_TRUE(out.answer->ok) << out.answer->text;
  // ordered_json keeps the answer's key order, so begin() proves `backup` comes first.
  const auto answer = nlohmann::ordered_json::parse(out.answer->text);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "backup");
  const std::string backup = answer.at("backup");
  EXPECT_THAT(backup, StartsWith((config_dir() / "config.json.bak-").native()));
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_EQ(answer.at("removed"), json::array({"mcp-tokens.json"}));
}

TEST_F(Dispatcher, ExportDiagnosticsBundleAnswersThePathAsText) {
  // HOME is redirected, so the bundle lands in the temp dir's Downloads folder.
  env_.set("HOME", (dir_ / "home").native());
  std::filesystem::create_directories(dir_ / "home/Downloads");
  const auto out = invoke(shell_.app, "export_diagnostics_bundle");
  ASSERT_TRUE(out.answer->ok) << out.answer->text;
  // The path arrives as a JSON string, quotes included, not as bare text.
  const auto path = json::parse(out.answer->text);
  ASSERT_TRUE(path.is_string());
  const std::filesystem::path written = path.get<std::string>();
  EXPECT_EQ(written.parent_path(), dir_ / "home/Downloads");
  EXPECT_TRUE(std::filesystem::is_regular_file(written));
}

TEST_F(Dispatcher, EveryCommandOfTheTableIsHandled) {
  // Argument-free probes that answer without side effects beyond the temp dirs.
  for (const char* name : {"crash_state", "acknowledge_crash", "get_engine_info", "stop_engine",
                           "recovery_info", "restart_backend"}) {
    EXPECT_TRUE(invoke(shell_.app, name).handled) << name;
  }
  // The rest, refused on their arguments (no dialog, no reveal, no request).
  for (const char* name :
       {"append_frontend_log", "reveal_path", "backend_request", "choose_session_archive"}) {
    // An array argument has no keys, so each of these commands reports its first required key as
    // missing and launches nothing.
    const auto out = invoke(shell_.app, name, json::array());
    EXPECT_TRUE(out.handled) << name;
    EXPECT_THAT(out.answer->text, StartsWith("invalid args `")) << name;
  }
}

}  // namespace
}  // namespace velmar::commands::testing
