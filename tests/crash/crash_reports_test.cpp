/*
 * Tests the crash-report store: building file names from a millisecond timestamp, writing compact
 * JSON with sorted keys into the crash directory with numbered suffixes on name clashes, and
 * listing report names in byte order. It also covers the session.lock marker written at start and
 * removed by mark_clean_exit, and detect_previous_crash, which turns reports and marker into a
 * CrashState and a warn event. Finally, acknowledge_crash renames reports to .json.ack and keeps
 * only the newest ten. Each fixture from CrashDirTest starts with an empty log directory and
 * offers crash_dir(), marker(), put() and event readers.
 */
#include "diagnostics/crash_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "crash_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using nlohmann::json;
using velmar::testing::CrashDirTest;
using velmar::testing::read_file;
using namespace std::chrono;

// Builds a millisecond time point from a calendar day plus clock parts by adding durations, so
// parts out of their usual range carry into the next unit.
sys_time<milliseconds> at(year_month_day day, hours h, minutes m, seconds s, milliseconds ms) {
  return sys_days(day) + h + m + s + ms;
}

// Its name digits read hour 08, minute 05, second 09 and millisecond 042.
const auto kMoment = at(2025y / 1 / 31, 8h, 5min, 9s, 42ms);

// ---------------------------------------------------------------- names

struct NameCase {
  sys_time<milliseconds> when;
  std::string expected;
};

// The name is "crash-", eight date digits, "-", then six time digits and three millisecond digits,
// all zero-padded, ending in ".json"; a leap day and the last millisecond of a day are covered.
TEST(CrashReportFileName, FollowsThePattern) {
  const std::vector<NameCase> cases = {
      {kMoment, "crash-20250131-080509042.json"},
      {at(2025y / 1 / 31, 0h, 0min, 0s, 0ms), "crash-20250131-000000000.json"},
      {at(1999y / 12 / 31, 23h, 59min, 59s, 999ms), "crash-19991231-235959999.json"},
      {at(2024y / 2 / 29, 12h, 0min, 7s, 5ms), "crash-20240229-120007005.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag::crash_report_file_name(c.when), c.expected);
  }
}

TEST(CrashReportFileName, SubMillisecondsDoNotRoundUp) {
  // 42.999 ms past the second must give 042, not round up to 043, even at full system_clock
  // precision.
  const auto almost = sys_days(2025y / 1 / 31) + 8h + 5min + 9s + microseconds(42'999);
  EXPECT_EQ(diag::crash_report_file_name(time_point_cast<system_clock::duration>(almost)),
            "crash-20250131-080509042.json");
}

// ---------------------------------------------------------------- writing

class CrashReportWriteTest : public CrashDirTest {};

TEST_F(CrashReportWriteTest, ContentIsCompactSortedWithoutFinalLineFeed) {
  // The third argument becomes the "ts" field (ending .042Z) and the fourth sets the file name
  // (…09045). Keys are sorted at every level with no whitespace.
  const auto written = diag::write_crash_report_at(
      "engine_died", json{{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}}, kMoment,
      kMoment + 3ms);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, crash_dir() / "crash-20250131-080509045.json");
  EXPECT_EQ(read_file(*written),
            R"({"app_version":"4.0.0","arch":"x86_64","details":{"alpha":{"b":null,"y":true},)"
            R"("zeta":1},"kind":"engine_died","os":"linux","ts":"2025-01-31T08:05:09.042Z"})");
}

TEST_F(CrashReportWriteTest, RealClockWritesOneReportAndCreatesTheDirectories) {
  // Neither the log directory nor the crash directory exists yet, and write_crash_report must
  // create both.
  ASSERT_FALSE(fs::exists(log_dir()));
  const std::string before = velmar::time::rfc3339_now();
  diag::write_crash_report("sidecar_died", json{{"exit_code", 3}, {"restarts_exhausted", true}});
  const std::string after = velmar::time::rfc3339_now();

  const auto names = crash_files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(crash-\d{8}-\d{9}\.json)"))) << names[0];
  const auto report = json::parse(read_file(crash_dir() / names[0]));
  EXPECT_EQ(report["kind"], "sidecar_died");
  EXPECT_EQ(report["details"], json({{"exit_code", 3}, {"restarts_exhausted", true}}));
  const std::string ts = report["ts"];
  // The RFC 3339 strings have fixed width, so comparing them as strings orders them by time.
  EXPECT_LE(before, ts);
  EXPECT_GE(after, ts);
}

// Twelve writes in the same millisecond give the bare name, then suffixes _001 to _011.
TEST_F(CrashReportWriteTest, SameMillisecondKeepsEveryReportInWritingOrder) {
  std::vector<fs::path> written;
  for (int i = 0; i < 12; ++i) {
    const auto path = diag::write_crash_report_at("panic", json{{"n", i}}, kMoment, kMoment);
    ASSERT_TRUE(path) << i;
    written.push_back(*path);
  }
  EXPECT_EQ(written[0].filename(), "crash-20250131-080509042.json");
  EXPECT_EQ(written[1].filename(), "crash-20250131-080509042_001.json");
  EXPECT_EQ(written[11].filename(), "crash-20250131-080509042_011.json");
  // The listing sees them all, oldest first, and each kept its own content.
  const auto listed = diag::list_crash_reports();
  // Listing order equals writing order because '.' sorts before '_', so the bare name comes before
  // its numbered siblings.
  ASSERT_EQ(listed, written);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(json::parse(read_file(listed[i]))["details"]["n"], i);
  }
}

// A numbered name such as …042_001 sorts after …042 and before …043, so sorting names by bytes
// keeps time order across milliseconds.
TEST_F(CrashReportWriteTest, CountedNamesSortBetweenTheirMillisecondAndTheNext) {
  const auto next = diag::write_crash_report_at("later", json::object(), kMoment, kMoment + 1ms);
  const auto first = diag::write_crash_report_at("panic", json::object(), kMoment, kMoment);
  const auto second = diag::write_crash_report_at("panic", json::object(), kMoment, kMoment);
  const auto before =
      diag::write_crash_report_at("earlier", json::object(), kMoment, kMoment - 1ms);
  ASSERT_TRUE(next && first && second && before);
  EXPECT_EQ(diag::list_crash_reports(), (std::vector<fs::path>{*before, *first, *second, *next}));
}

TEST_F(CrashReportWriteTest, NeverReplacesAnAcknowledgedReportOfTheSameName) {
  // An acknowledged file of the same base name counts as taken, so the new report gets _001 and
  // renaming it on acknowledgement cannot overwrite the old .ack.
  put("crash-20250131-080509042.json.ack", "old");
  const auto path = diag::write_crash_report_at("panic", json::object(), kMoment, kMoment);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "crash-20250131-080509042_001.json");
  diag::acknowledge_crash();
  EXPECT_EQ(read_file(crash_dir() / "crash-20250131-080509042.json.ack"), "old");
  EXPECT_TRUE(fs::exists(crash_dir() / "crash-20250131-080509042_001.json.ack"));
}

TEST_F(CrashReportWriteTest, AnEntryOfAnyKindAtTheNameIsLeftAlone) {
  // A directory at the name blocks it just like a file does.
  fs::create_directories(crash_dir() / "crash-20250131-080509042.json");
  const auto path = diag::write_crash_report_at("panic", json::object(), kMoment, kMoment);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "crash-20250131-080509042_001.json");
  EXPECT_TRUE(fs::is_directory(crash_dir() / "crash-20250131-080509042.json"));
}

TEST_F(CrashReportWriteTest, ConcurrentWritersInTheSameMillisecondAllSurvive) {
  // 8 threads × 25 = 200 writes, all with the same timestamp; finding 200 distinct ids proves no
  // two writers ended up in the same file.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        diag::write_crash_report_at("panic", json{{"id", t * kEach + i}}, kMoment, kMoment);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> ids;
  for (const auto& path : diag::list_crash_reports()) {
    ids.insert(json::parse(read_file(path))["details"]["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(CrashReportWriteTest, FailuresAreSwallowed) {
  // A file where the crash directory should be.
  dir_.write("logs/crash", "not a directory");
  EXPECT_NO_THROW(diag::write_crash_report("panic", json::object()));
  EXPECT_FALSE(diag::write_crash_report_at("panic", json::object(), kMoment, kMoment));
  EXPECT_EQ(read_file(crash_dir()), "not a directory");
}

TEST_F(CrashReportWriteTest, InvalidUtf8IsReplacedNotThrown) {
  // Invalid bytes in both the kind and the details become the UTF-8 replacement character rather
  // than making nlohmann's dump throw.
  const auto path = diag::write_crash_report_at(
      "pa\xffnic", json{{"message", std::string("bad \xc3( byte")}}, kMoment, kMoment);
  ASSERT_TRUE(path);
  const auto report = json::parse(read_file(*path));
  EXPECT_EQ(report["kind"], "pa\xef\xbf\xbdnic");
  EXPECT_EQ(report["details"]["message"], "bad \xef\xbf\xbd( byte");
}

// ---------------------------------------------------------------- listing

class ListCrashReportsTest : public CrashDirTest {};

// Listing is by name alone and case-sensitive: exactly the "crash-" prefix and ".json" suffix, any
// middle part (even empty) that is valid UTF-8, and any entry type.
TEST_F(ListCrashReportsTest, KeepsOnlyReportNamesSortedByBytes) {
  struct Entry {
    std::string name;
    bool listed;
  };
  const std::vector<Entry> entries = {
      {"crash-20250131-080509042.json", true},
      {"crash-notes.json", true},
      {"crash-.json", true},
      {"crash-20240101-000000000.json", true},
      {"crash-Zed.json", true},
      {"Crash-x.json", false},
      {"crash-x.JSON", false},
      {"crash-x.json.ack", false},
      {"crash-x.json.tmp", false},
      {"xcrash-x.json", false},
      {"session.lock", false},
      {"crash-\xff.json", false},
  };
  for (const auto& e : entries) put(e.name, "{}");
  // The entry's type is not looked at.
  fs::create_directories(crash_dir() / "crash-dir.json");

  std::vector<std::string> expected;
  for (const auto& e : entries) {
    if (e.listed) expected.push_back(e.name);
  }
  expected.push_back("crash-dir.json");
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> names;
  for (const auto& path : diag::list_crash_reports()) {
    EXPECT_EQ(path.parent_path(), crash_dir());
    names.push_back(path.filename().native());
  }
  EXPECT_EQ(names, expected);
  // Byte order: "." before digits before upper-case before lower-case letters.
  EXPECT_EQ(names.front(), "crash-.json");
}

TEST_F(ListCrashReportsTest, MissingOrUnreadableDirectoryGivesNothing) {
  // Called once with no directory and once with a regular file in its place; both must give an
  // empty list.
  EXPECT_TRUE(diag::list_crash_reports().empty());
  dir_.write("logs/crash", "a file");
  EXPECT_TRUE(diag::list_crash_reports().empty());
}

// ---------------------------------------------------------------- session marker

class SessionMarkerTest : public CrashDirTest {};

TEST_F(SessionMarkerTest, WrittenCompactWithPidThenStartTime) {
  const std::string before = velmar::time::rfc3339_now();
  diag::write_session_marker();
  const std::string after = velmar::time::rfc3339_now();
  const std::string content = read_file(marker());
  std::smatch m;
  // Exactly two keys in this order, with no spaces, and the start time to the millisecond ending
  // in Z.
  ASSERT_TRUE(std::regex_match(
      content, m,
      std::regex(R"re(\{"pid":(\d+),"started_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"\})re")))
      << content;
  EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(::getpid()));
  EXPECT_LE(before, m[2].str());
  EXPECT_GE(after, m[2].str());
  EXPECT_EQ(diag::read_session_marker_pid(marker()), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(SessionMarkerTest, ReplacesAnOlderMarker) {
  // The old marker is replaced whole, so its extra key is gone and only pid and started_at remain.
  put("session.lock", R"({"pid":1,"started_at":"2020-01-01T00:00:00.000Z","extra":"long text"})");
  diag::write_session_marker();
  EXPECT_EQ(json::parse(read_file(marker()))["pid"], ::getpid());
  EXPECT_EQ(json::parse(read_file(marker())).size(), 2u);
}

TEST_F(SessionMarkerTest, PidIsReadOnlyWhenUsable) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  // A pid counts only as a non-negative JSON integer within 32 bits inside a single top-level
  // object, in any key order with surrounding whitespace allowed. So 0 and 4294967295 pass, while
  // 4294967296, integral floats like 1234.0 or 1e3, strings, null, booleans, trailing values,
  // truncated text, invalid UTF-8 and empty content give nullopt.
  const std::vector<Case> cases = {
      {R"({"pid":1234,"started_at":"2025-01-31T08:05:09.042Z"})", 1234},
      {R"({"started_at":"x","pid":77})", 77},
      {" \n{\"pid\":5}\n ", 5},
      {R"({"pid":0})", 0},
      {R"({"pid":4294967295})", 4294967295u},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":18446744073709551616})", std::nullopt},
      {R"({"pid":"1234"})", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":1234.0})", std::nullopt},
      {R"({"pid":1e3})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({"pid":true})", std::nullopt},
      {R"({"started_at":"x"})", std::nullopt},
      {R"([1234])", std::nullopt},
      {R"(1234)", std::nullopt},
      {R"({"pid":1234} {"pid":1})", std::nullopt},
      {R"({"pid":1234)", std::nullopt},
      {"{\"pid\":12,\"x\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put("session.lock", c.content);
    EXPECT_EQ(diag::read_session_marker_pid(marker()), c.pid) << c.content;
  }
  // A missing marker and a directory at the marker's path both give nullopt.
  fs::remove(marker());
  EXPECT_EQ(diag::read_session_marker_pid(marker()), std::nullopt);
  fs::create_directory(marker());
  EXPECT_EQ(diag::read_session_marker_pid(marker()), std::nullopt);
}

// ---------------------------------------------------------------- detect_previous_crash

class DetectPreviousCrashTest : public CrashDirTest {};

// Expected CrashState for a set of crash-directory entries; `stale` is the expected stale_lock
// field of the event.
struct DetectCase {
  std::string name;
  // File name and content; a content of "<dir>" makes a directory of that name.
  std::vector<std::pair<std::string, std::string>> files;
  bool crashed;
  std::uint32_t reports;
  std::optional<std::string> last_kind;
  bool stale;
};

// A marker left by another process.
const std::string kOldMarker = R"({"pid":1,"started_at":"2025-01-01T00:00:00.000Z"})";

// A minimal report with only the given kind and empty details.
std::string report_of(const std::string& kind) {
  return json{{"app_version", "4.0.0"}, {"details", json::object()}, {"kind", kind}}.dump();
}

TEST_F(DetectPreviousCrashTest, Table) {
  // The newest report is the greatest listed name, not the last one created, and only that file is
  // read. If it is unreadable, invalid, not an object or has no text kind, last_kind is empty, but
  // the report still counts. A marker alone gives "unclean_shutdown", and a directory named
  // "crash-zzz.json" sorts last, so it is the newest and cannot be read.
  const std::vector<DetectCase> cases = {
      {"nothing", {}, false, 0, std::nullopt, false},
      {"marker only", {{"session.lock", kOldMarker}}, true, 0, "unclean_shutdown", true},
      {"empty marker still counts", {{"session.lock", ""}}, true, 0, "unclean_shutdown", true},
      {"three reports and a marker",
       {{"crash-20250101-000000000.json", report_of("engine_died")},
        {"crash-20250103-000000000.json", report_of("sidecar_died")},
        {"crash-20250102-000000000.json", report_of("panic")},
        {"session.lock", kOldMarker}},
       true,
       3,
       "sidecar_died",
       true},
      {"report without a marker",
       {{"crash-20250101-000000000.json", report_of("panic")}},
       true,
       1,
       "panic",
       false},
      {"acknowledged reports are ignored",
       {{"crash-20250101-000000000.json.ack", report_of("panic")},
        {"crash-20250102-000000000.json.ack", report_of("panic")}},
       false,
       0,
       std::nullopt,
       false},
      {"acknowledged newer than the newest report",
       {{"crash-20250101-000000000.json", report_of("engine_died")},
        {"crash-20250109-000000000.json.ack", report_of("panic")}},
       true,
       1,
       "engine_died",
       false},
      {"newest is not JSON",
       {{"crash-20250101-000000000.json", report_of("panic")},
        {"crash-20250102-000000000.json", "{\"kind\":\"panic\""}},
       true,
       2,
       std::nullopt,
       false},
      {"newest kind is not text",
       {{"crash-20250102-000000000.json", R"({"kind":7})"}, {"session.lock", kOldMarker}},
       true,
       1,
       std::nullopt,
       true},
      {"newest has no kind",
       {{"crash-20250102-000000000.json", R"({"details":{}})"}},
       true,
       1,
       std::nullopt,
       false},
      {"newest is not an object",
       {{"crash-20250102-000000000.json", R"(["panic"])"}},
       true,
       1,
       std::nullopt,
       false},
      {"newest is invalid UTF-8",
       {{"crash-20250102-000000000.json", "{\"kind\":\"pa\xffnic\"}"}},
       true,
       1,
       std::nullopt,
       false},
      {"newest cannot be read",
       {{"crash-20250101-000000000.json", report_of("panic")}, {"crash-zzz.json", "<dir>"}},
       true,
       2,
       std::nullopt,
       false},
      {"only the newest is read",
       {{"crash-20250101-000000000.json", "garbage"},
        {"crash-20250102-000000000.json", report_of("panic")}},
       true,
       2,
       "panic",
       false},
      {"other names are no reports",
       {{"crash-notes.json", report_of("notes")},
        {"Crash-x.json", report_of("upper")},
        {"crash-x.JSON", report_of("upper")}},
       true,
       1,
       "notes",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call writes this process's marker, so the directory is cleared before every case.
    fs::remove_all(log_dir());
    for (const auto& [name, content] : c.files) {
      if (content == "<dir>") {
        fs::create_directories(crash_dir() / name);
      } else {
        put(name, content);
      }
    }

    const diag::CrashState state = diag::detect_previous_crash();
    EXPECT_EQ(state.crashed, c.crashed);
    EXPECT_EQ(state.reports, c.reports);
    EXPECT_EQ(state.last_kind, c.last_kind);

    const auto logged = events_named("previous_crash_detected");
    if (c.crashed) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0]["level"], "warn");
      EXPECT_EQ(logged[0]["source"], "shell");
      EXPECT_EQ(logged[0]["fields"], json({{"reports", c.reports}, {"stale_lock", c.stale}}));
    } else {
      // With nothing detected, no event of any kind may be logged.
      EXPECT_TRUE(logged.empty());
      EXPECT_TRUE(events().empty());
    }
    // This run's marker replaces whatever was there.
    EXPECT_EQ(diag::read_session_marker_pid(marker()), static_cast<std::uint32_t>(::getpid()));
  }
}

TEST_F(DetectPreviousCrashTest, CreatesTheCrashDirectoryForTheMarker) {
  // The crash directory is created so the marker can be written.
  ASSERT_FALSE(fs::exists(crash_dir()));
  diag::detect_previous_crash();
  EXPECT_TRUE(fs::is_regular_file(marker()));
}

TEST_F(DetectPreviousCrashTest, UnwritableMarkerIsIgnored) {
  // With a file where the crash directory should be, detection reports nothing and the file is
  // left unchanged.
  dir_.write("logs/crash", "a file");
  const auto state = diag::detect_previous_crash();
  EXPECT_FALSE(state.crashed);
  EXPECT_EQ(read_file(crash_dir()), "a file");
}

TEST_F(DetectPreviousCrashTest, CleanExitThenStartReportsNothing) {
  // mark_clean_exit removes the marker written at start, so the second start finds no trace.
  diag::detect_previous_crash();
  diag::mark_clean_exit();
  const auto state = diag::detect_previous_crash();
  EXPECT_FALSE(state.crashed);
  EXPECT_EQ(state.reports, 0u);
  EXPECT_EQ(state.last_kind, std::nullopt);
  EXPECT_TRUE(events_named("previous_crash_detected").empty());
}

TEST_F(DetectPreviousCrashTest, StartWithoutCleanExitReportsUncleanShutdown) {
  // Without a clean exit, the second start finds the marker left by the first and reports
  // "unclean_shutdown".
  diag::detect_previous_crash();
  const auto state = diag::detect_previous_crash();
  EXPECT_TRUE(state.crashed);
  EXPECT_EQ(state.last_kind, "unclean_shutdown");
}

// ---------------------------------------------------------------- acknowledge_crash

class AcknowledgeCrashTest : public CrashDirTest {};

TEST_F(AcknowledgeCrashTest, RenamesEveryReportAndKeepsTheNewestTenAcknowledged) {
  // 9 acknowledged from 2024, 4 unacknowledged from 2025.
  std::vector<std::string> acknowledged;
  for (int day = 1; day <= 9; ++day) {
    acknowledged.push_back(fmt::format("crash-202401{:02}-000000000.json.ack", day));
    put(acknowledged.back(), "old");
  }
  for (int day = 1; day <= 4; ++day) {
    put(fmt::format("crash-202501{:02}-000000000.json", day), fmt::format("new {}", day));
  }
  put("session.lock", kOldMarker);
  put("crash-x.JSON", "not a report");

  // The 4 reports become acks, making 13; only the newest ten by name survive, so the 3 oldest
  // acks are deleted. Contents survive the rename, while the marker and non-matching names are
  // untouched.
  diag::acknowledge_crash();

  std::vector<std::string> expected(acknowledged.begin() + 3, acknowledged.end());
  for (int day = 1; day <= 4; ++day) {
    expected.push_back(fmt::format("crash-202501{:02}-000000000.json.ack", day));
  }
  expected.push_back("crash-x.JSON");
  expected.push_back("session.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(crash_files(), expected);
  EXPECT_EQ(read_file(crash_dir() / "crash-20250102-000000000.json.ack"), "new 2");
  EXPECT_TRUE(diag::list_crash_reports().empty());
  EXPECT_EQ(read_file(marker()), kOldMarker);
}

TEST_F(AcknowledgeCrashTest, PruningCountsAnyNameEndingInJsonAck) {
  // The count of ten covers every name ending in ".json.ack", not only report names: of twelve,
  // "a-notes" and the lowest crash name sort first and are removed.
  for (int i = 0; i < 10; ++i) put(fmt::format("crash-2025010{}-000000000.json.ack", i), "x");
  put("a-notes.json.ack", "x");
  put("zz.json.ack", "x");
  diag::acknowledge_crash();
  const auto names = crash_files();
  ASSERT_EQ(names.size(), 10u);
  // "a-notes" and the oldest report sort first and go.
  EXPECT_EQ(names.front(), "crash-20250101-000000000.json.ack");
  EXPECT_EQ(names.back(), "zz.json.ack");
}

TEST_F(AcknowledgeCrashTest, TenOrFewerAreAllKept) {
  // 7 renamed plus 3 existing make exactly ten, so nothing is deleted.
  for (int i = 0; i < 7; ++i) put(fmt::format("crash-2025010{}-000000000.json", i), "x");
  for (int i = 0; i < 3; ++i) put(fmt::format("crash-2024010{}-000000000.json.ack", i), "x");
  diag::acknowledge_crash();
  EXPECT_EQ(crash_files().size(), 10u);
  EXPECT_TRUE(diag::list_crash_reports().empty());
}

TEST_F(AcknowledgeCrashTest, MissingDirectoryIsNoFailure) {
  // Without a crash directory, nothing fails and no directory is created.
  EXPECT_NO_THROW(diag::acknowledge_crash());
  EXPECT_FALSE(fs::exists(crash_dir()));
}

TEST_F(AcknowledgeCrashTest, DoesNotChangeTheStateComputedAtStart) {
  put("crash-20250101-000000000.json", report_of("panic"));
  // CrashState is a value computed at start, so acknowledging afterwards leaves it unchanged. The
  // next start finds no reports, only the marker this run left behind.
  const auto state = diag::detect_previous_crash();
  diag::acknowledge_crash();
  EXPECT_TRUE(state.crashed);
  // The next start sees no unacknowledged report, only this run's marker.
  const auto next = diag::detect_previous_crash();
  EXPECT_EQ(next.reports, 0u);
  EXPECT_EQ(next.last_kind, "unclean_shutdown");
}

// ---------------------------------------------------------------- mark_clean_exit

class MarkCleanExitTest : public CrashDirTest {};

TEST_F(MarkCleanExitTest, SetsTheFlagLogsAndRemovesTheMarker) {
  // The marker must exist first so that its removal can be observed.
  diag::detect_previous_crash();
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(diag::quitting());

  diag::mark_clean_exit();

  EXPECT_TRUE(diag::quitting());
  // quitting() and the atomic returned by quitting_flag() report the same state.
  EXPECT_TRUE(diag::quitting_flag().load());
  EXPECT_FALSE(fs::exists(marker()));
  const auto quits = events_named("app_quit");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0]["level"], "info");
  EXPECT_EQ(quits[0]["source"], "shell");
  // The app_quit event is logged at info level with no fields key at all.
  EXPECT_FALSE(quits[0].contains("fields"));
}

TEST_F(MarkCleanExitTest, TwiceLogsTwiceAndTheSecondDeletionFailsSilently) {
  diag::detect_previous_crash();
  diag::mark_clean_exit();
  // The second call logs again even though the marker is already gone, and the failed deletion
  // must not throw.
  EXPECT_NO_THROW(diag::mark_clean_exit());
  EXPECT_TRUE(diag::quitting());
  EXPECT_EQ(events_named("app_quit").size(), 2u);
}

TEST_F(MarkCleanExitTest, WithoutAnyMarkerOrDirectory) {
  // Works with no crash directory at all.
  EXPECT_NO_THROW(diag::mark_clean_exit());
  EXPECT_TRUE(diag::quitting());
  EXPECT_EQ(events_named("app_quit").size(), 1u);
}

TEST_F(MarkCleanExitTest, FlagSetOnOneThreadIsSeenOnAnother) {
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    while (!diag::quitting()) std::this_thread::yield();
    seen = true;
  });
  diag::mark_clean_exit();
  watcher.join();
  EXPECT_TRUE(seen);
}

}  // namespace
