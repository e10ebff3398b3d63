/*
 * Tests the diagnostics logs by pointing VELMAR_LOG_DIR at a fresh temporary folder, calling the
 * logging functions and reading the files back. split_lines turns a file into its lines and fails
 * the test if the file does not end with a line feed. single_line checks the time stamp of a
 * one-line log against moments taken before and after the call, then swaps it for "TS" so each
 * case can state its whole expected line. Most tests are case tables run in a loop under
 * SCOPED_TRACE. Some tests change process-wide state (environment, the event log hold, the
 * file-size limit and the SIGXFSZ handler); the limit and the handler are put back within the
 * test.
 */
#include "diagnostics/event_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/time.h"
#include "diagnostics/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using nlohmann::json;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

// Splits on '\n' only, so a '\r' stays part of its line; text after the last line feed is dropped
// and flagged, e.g. "a\nb" yields {"a"} and a failure because pos stops at 2 while the size is 3.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t feed; (feed = text.find('\n', pos)) != std::string::npos; pos = feed + 1) {
    lines.push_back(text.substr(pos, feed - pos));
  }
  EXPECT_EQ(pos, text.size()) << "the file does not end with a line feed";
  return lines;
}

// Group 1 is everything before the "ts" key and group 2 the stamp; "ts" must be the last key,
// right before the closing brace. The stamp is fixed-width and zero-padded, so comparing stamps as
// strings orders them by time.
const std::regex kTsLine(R"re(^(.*)"ts":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"\}$)re");

// Each test logs into a log directory that does not exist yet.
class EventLogTest : public ::testing::Test {
 protected:
  // The logs subfolder does not exist yet, so every test also covers creating it on first write.
  EventLogTest() : env_{{"VELMAR_LOG_DIR", (dir_ / "logs").native()}} {}

  fs::path log_path() const { return dir_ / "logs" / "shell-events.jsonl"; }

  // The only line of the event log, with its time stamp checked against the
  // moments before and after it was written, and replaced by "TS".
  std::string single_line(const std::string& before, const std::string& after) const {
    const auto lines = split_lines(read_file(log_path()));
    EXPECT_EQ(lines.size(), 1u);
    // Returning early keeps lines[0] from being read when the file is empty; the size failure
    // above is already reported.
    if (lines.empty()) return {};
    std::smatch m;
    if (!std::regex_match(lines[0], m, kTsLine)) {
      ADD_FAILURE() << "no ts at the end: " << lines[0];
      return lines[0];
    }
    // before and after are rfc3339_now stamps taken around the write, so the logged stamp must
    // fall between them; string comparison works because all three have the same fixed layout.
    EXPECT_LE(before, m[2].str());
    EXPECT_LE(m[2].str(), after);
    // Rebuilds the line with "TS" in place of the stamp, keeping every other byte for the
    // comparison.
    return m[1].str() + R"("ts":"TS"})";
  }

  // dir_ must stay declared before env_, because env_'s initializer reads dir_ and members are
  // built in declaration order.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(EventLogTest, LineLayoutForEveryKindOfFields) {
  struct Case {
    const char* name;
    json fields;
    std::string expected;
  };
  // The expected lines show keys sorted by bytes at every depth: "é" sorts after "zeta" because
  // its first UTF-8 byte is above ASCII, and "Beta" before "z" because upper case comes first.
  // "fields" is left out only for null; an empty object is still written.
  const Case cases[] = {
      {"null leaves the key out", nullptr,
       R"({"event":"ev","level":"info","source":"shell","ts":"TS"})"},
      {"empty object is written", json::object(),
       R"({"event":"ev","fields":{},"level":"info","source":"shell","ts":"TS"})"},
      {"keys sorted by bytes, nested ones too",
       json::parse(R"({"zeta":1,"é":"ü","alpha":{"z":[{"b":1,"a":2}],"Beta":true}})"),
       R"({"event":"ev","fields":{"alpha":{"Beta":true,"z":[{"a":2,"b":1}]},"zeta":1,"é":"ü"},)"
       R"("level":"info","source":"shell","ts":"TS"})"},
      {"array", json::parse(R"([3,"x",null,{"b":0,"a":0}])"),
       R"({"event":"ev","fields":[3,"x",null,{"a":0,"b":0}],"level":"info","source":"shell","ts":"TS"})"},
      {"string", "plain",
       R"({"event":"ev","fields":"plain","level":"info","source":"shell","ts":"TS"})"},
      {"number", 1.5, R"({"event":"ev","fields":1.5,"level":"info","source":"shell","ts":"TS"})"},
      {"false", false,
       R"({"event":"ev","fields":false,"level":"info","source":"shell","ts":"TS"})"},
      {"escapes", "q\"b\\n\nt\t\x01",
       R"({"event":"ev","fields":"q\"b\\n\nt\t\u0001","level":"info","source":"shell","ts":"TS"})"},
      {"non-ASCII as UTF-8", json{{"text", "Grüße, 会议 😀"}},
       R"({"event":"ev","fields":{"text":"Grüße, 会议 😀"},"level":"info","source":"shell","ts":"TS"})"},
      {"invalid UTF-8 becomes U+FFFD", json{{"path", "/a/\xff/b"}},
       "{\"event\":\"ev\",\"fields\":{\"path\":\"/a/\xEF\xBF\xBD/b\"},\"level\":\"info\","
       "\"source\":\"shell\",\"ts\":\"TS\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case keeps the one-line check in single_line valid across the
    // loop.
    fs::remove(log_path());
    const auto before = velmar::time::rfc3339_now();
    diag::log_shell_event("info", "ev", c.fields);
    const auto after = velmar::time::rfc3339_now();
    EXPECT_EQ(single_line(before, after), c.expected);
  }
}

TEST_F(EventLogTest, SourceLevelAndEventAreTheCallersTexts) {
  const auto before = velmar::time::rfc3339_now();
  // An unusual level is written as given, and the invalid byte 0xfe in the event name comes out as
  // U+FFFD, the three bytes EF BF BD.
  diag::log_event("engine", "whatever", "line\xfe", json{{"n", 1}});
  const auto after = velmar::time::rfc3339_now();
  EXPECT_EQ(single_line(before, after),
            "{\"event\":\"line\xEF\xBF\xBD\",\"fields\":{\"n\":1},\"level\":\"whatever\","
            "\"source\":\"engine\",\"ts\":\"TS\"}");
  EXPECT_EQ(diag::event_log_path(), log_path());
}

TEST_F(EventLogTest, LogDirectoryIsResolvedForEveryLine) {
  diag::log_shell_event("info", "first", nullptr);
  // The second and third lines land in the new folder, showing the directory is read from the
  // environment at each call, not once.
  env_.set("VELMAR_LOG_DIR", (dir_ / "moved" / "deeper").native());
  diag::log_shell_event("info", "second", nullptr);
  diag::log_shell_event("warn", "third", json::object());

  const auto first = split_lines(read_file(log_path()));
  const auto moved = split_lines(read_file(dir_ / "moved" / "deeper" / "shell-events.jsonl"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(json::parse(first[0])["event"], "first");
  EXPECT_EQ(json::parse(moved[0])["event"], "second");
  EXPECT_EQ(json::parse(moved[1])["level"], "warn");
}

TEST_F(EventLogTest, BlockedLogDirectoryLosesTheLineSilently) {
  const auto blocker = dir_.write("blocker", "not a directory\n");
  // A regular file used as the log directory, or as a parent of it, makes creating the directory
  // fail both ways; the call must not throw and the file must keep its bytes.
  for (const fs::path& log_dir : {blocker, blocker / "logs"}) {
    SCOPED_TRACE(log_dir.native());
    env_.set("VELMAR_LOG_DIR", log_dir.native());
    EXPECT_NO_THROW(diag::log_shell_event("error", "lost", json{{"x", 1}}));
    EXPECT_NO_THROW(diag::append_frontend_fallback("lost"));
    EXPECT_TRUE(fs::is_regular_file(blocker));
    EXPECT_EQ(read_file(blocker), "not a directory\n");
  }
  // The caller goes on, and the next line in a usable directory is written.
  env_.set("VELMAR_LOG_DIR", (dir_ / "logs").native());
  diag::log_shell_event("info", "kept", nullptr);
  EXPECT_EQ(split_lines(read_file(log_path())).size(), 1u);
}

// At start-up the lines wait until the folders are checked; each then goes to
// the folder it was meant for, unless that folder is someone else's.
TEST_F(EventLogTest, HeldLinesWaitAndGoOnlyWhereTheirFolderPasses) {
  // Made writable by everyone, so only its owner, changed below, can make the check refuse it; the
  // chown needs the rights to change owners, and without them the assert stops the test.
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  // While held, nothing reaches disk (checked below); each line keeps the directory that was set
  // when it was logged, so "first" and "second" go to logs while "refused", aimed at the other
  // owner's folder, is dropped.
  diag::hold_event_log();
  diag::log_shell_event("info", "first", nullptr);
  env_.set("VELMAR_LOG_DIR", theirs.native());
  diag::log_shell_event("info", "refused", nullptr);
  env_.set("VELMAR_LOG_DIR", (dir_ / "logs").native());
  diag::log_shell_event("info", "second", nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "written while held";

  // Release writes the held lines in their order, before any line logged afterwards.
  diag::release_event_log();
  diag::log_shell_event("info", "after", nullptr);
  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["event"], "first");
  EXPECT_EQ(json::parse(lines[1])["event"], "second");
  EXPECT_EQ(json::parse(lines[2])["event"], "after");
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Pads run from 0 to 8999 bytes, varying by thread and index, e.g. t=1, i=2 gives (7919+1226) %
  // 9000 = 145; many lines end up longer than a 4096-byte page.
  auto pad_length = [](int t, int i) {
    return static_cast<std::size_t>((t * 7919 + i * 613) % 9000);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, pad_length] {
      for (int i = 0; i < kLines; ++i) {
        // The pad letter depends on t and i, so a line mixed with another thread's bytes shows up
        // as a wrong pad.
        const std::string pad(pad_length(t, i), static_cast<char>('a' + (t + i) % 26));
        diag::log_shell_event("info", "burst", json{{"t", t}, {"i", i}, {"pad", pad}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  std::size_t long_lines = 0;
  for (const auto& line : lines) {
    // Parsing without exceptions lets an interleaved line be reported with its first 200 bytes
    // instead of aborting the test.
    const auto parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 200);
    const int t = parsed["fields"]["t"];
    const int i = parsed["fields"]["i"];
    EXPECT_EQ(parsed["fields"]["pad"],
              std::string(pad_length(t, i), static_cast<char>('a' + (t + i) % 26)));
    // Each (t, i) pair must appear once; with the count check this means no line was lost or
    // doubled.
    EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << t << "/" << i;
    if (line.size() > 4096) ++long_lines;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_GT(long_lines, 1000u);  // the test only means something with lines past a page
}

TEST(AppendLine, CreatesParentsAndAppendsWithLineFeed) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "c.log";
  // Parents a and b are created on the first call; an empty line becomes a lone line feed and a
  // trailing '\r' is kept before the added feed.
  diag::append_line(path, "one");
  diag::append_line(path, "");
  diag::append_line(path, "two\r");
  EXPECT_EQ(read_file(path), "one\n\ntwo\r\n");
}

// backend.log sizes around the rotation threshold.
TEST(PrepareBackendLog, RotatesOnlyAboveOneMebibyte) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // nothing: no backend.log yet
    bool previous_exists;
    bool previous_is_directory;
    bool rotated;
  };
  // The threshold is 1,048,576 bytes: only a larger backend.log is moved to backend.log.1,
  // replacing an older copy; a directory in that place makes the rename fail, so the old log stays
  // and grows.
  const Case cases[] = {
      {"no log yet", std::nullopt, false, false, false},
      {"empty log", 0, true, false, false},
      {"exactly 1 MiB stays", 1'048'576, true, false, false},
      {"one byte more is moved", 1'048'577, false, false, true},
      {"moved over an existing backend.log.1", 1'048'577, true, false, true},
      {"much larger is moved", 3'000'000, true, false, true},
      {"failed rename: the log keeps growing", 1'048'577, true, true, false},
  };
  const std::regex header(R"(--- backend start \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z ---\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto logs = dir / "not" / "yet" / "logs";
    ScopedEnv env{{"VELMAR_LOG_DIR", logs.native()}};
    const auto log = logs / "backend.log";
    const auto previous = logs / "backend.log.1";

    std::string old;
    if (c.size) {
      old.assign(*c.size, 'o');
      // F and L mark the ends, so a copy that lost or shifted bytes at either end fails the
      // comparison.
      if (!old.empty()) old.front() = 'F', old.back() = 'L';
      dir.write(fs::relative(log, dir.path()), old);
    }
    if (c.previous_exists && c.previous_is_directory) {
      fs::create_directories(previous / "busy");
    } else if (c.previous_exists) {
      dir.write(fs::relative(previous, dir.path()), "older run\n");
    }

    const auto before = velmar::time::rfc3339_now();
    EXPECT_EQ(diag::prepare_backend_log(), log);
    const auto after = velmar::time::rfc3339_now();

    const auto content = read_file(log);
    // After rotation the file holds only the new header; otherwise the header follows the old
    // bytes.
    ASSERT_GE(content.size(), c.rotated ? 0 : old.size());
    const auto added = content.substr(c.rotated ? 0 : old.size());
    EXPECT_TRUE(std::regex_match(added, header)) << added;
    // The header prefix "--- backend start " is 18 characters and the stamp 24, e.g.
    // 2024-01-01T00:00:00.000Z.
    const auto ts = added.substr(18, 24);
    EXPECT_LE(before, ts);
    EXPECT_LE(ts, after);
    if (c.rotated) {
      EXPECT_EQ(read_file(previous), old);
    } else {
      EXPECT_EQ(content.substr(0, old.size()), old);
      if (c.previous_exists && !c.previous_is_directory) {
        EXPECT_EQ(read_file(previous), "older run\n");
      }
      // A directory in the backend.log.1 spot is left in place after the failed rename.
      EXPECT_EQ(fs::is_directory(previous), c.previous_is_directory);
    }
  }
}

TEST(FrontendFallback, CutsToTenThousandCharacters) {
  // Builds count characters by cycling through the given ones, so case sizes are in characters,
  // not bytes.
  auto repeat = [](std::initializer_list<const char*> cycle, std::size_t count) {
    std::vector<std::string> chars(cycle.begin(), cycle.end());
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += chars[i % chars.size()];
    return out;
  };
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  };
  // The cut counts characters and never splits one: 10,001 emoji plus é keep 10,000 emoji, 40,000
  // bytes.
  const Case cases[] = {
      {"10,001 characters", std::string(10'001, 'x'), std::string(10'000, 'x')},
      {"exactly 10,000", std::string(10'000, 'y'), std::string(10'000, 'y')},
      {"short", "{\"level\":\"info\"}", "{\"level\":\"info\"}"},
      {"empty", "", ""},
      {"cut before a multi-byte character", repeat({"€", "a", "😀", "é"}, 10'003),
       repeat({"€", "a", "😀", "é"}, 10'000)},
      {"four-byte characters only", repeat({"😀"}, 10'001) + "é", repeat({"😀"}, 10'000)},
      {"a line feed is written unchanged", "first\nsecond", "first\nsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env{{"VELMAR_LOG_DIR", (dir / "logs").native()}};
    diag::append_frontend_fallback(c.line);
    const auto content = read_file(dir / "logs" / "frontend-fallback.jsonl");
    // A line feed is appended, and one inside the line is written unchanged rather than escaped.
    EXPECT_EQ(content, c.written + "\n");
    EXPECT_TRUE(velmar::text::is_valid_utf8(content));
  }
}

}  // namespace

namespace {

TEST(FrontendFallback, RotatesLikeTheBackendLog) {
  const struct {
    const char* name;
    std::optional<std::size_t> size;  // nothing: no fallback file yet
    bool previous_exists;
    bool rotated;
  } cases[] = {
      {"no file yet", std::nullopt, false, false},
      {"exactly 1 MiB stays", 1'048'576, true, false},
      {"one byte more is moved", 1'048'577, false, true},
      {"moved over the older copy", 2'000'000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env{{"VELMAR_LOG_DIR", (dir / "logs").native()}};
    const auto file = dir / "logs" / "frontend-fallback.jsonl";
    const auto previous = dir / "logs" / "frontend-fallback.jsonl.1";
    std::string old;
    if (c.size) {
      // size-1 filler bytes plus a line feed make the file exactly *size bytes and end on a whole
      // line.
      old = std::string(*c.size - 1, 'o') + "\n";
      dir.write("logs/frontend-fallback.jsonl", old);
    }
    if (c.previous_exists) dir.write("logs/frontend-fallback.jsonl.1", "older\n");

    diag::append_frontend_fallback(R"({"event":"poll_failed"})");

    const std::string expected_new = R"({"event":"poll_failed"})"
                                     "\n";
    if (c.rotated) {
      EXPECT_EQ(read_file(file), expected_new);
      EXPECT_EQ(read_file(previous), old);
    } else {
      EXPECT_EQ(read_file(file), old + expected_new);
      EXPECT_EQ(fs::exists(previous), c.previous_exists);
    }
  }
  // Written every few seconds for a day, the two files stay near 2 MiB.
  TempDir dir;
  ScopedEnv env{{"VELMAR_LOG_DIR", (dir / "logs").native()}};
  const std::string line(2'000, 'x');
  // 2,000 lines of 2,001 bytes come to about 4 MB, enough to rotate more than once; the bound
  // allows each of the two files the threshold plus one line.
  for (int i = 0; i < 2'000; ++i) diag::append_frontend_fallback(line);
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) total += entry.file_size();
  EXPECT_LE(total, 2 * (1'048'576 + line.size() + 1));
}

// A write that fails part-way (here at the file-size limit, as on a full
// disk) leaves no half line, and the next line lands whole on its own line.
TEST(AppendLine, AFailedAppendLeavesEveryLineWhole) {
  TempDir dir;
  ScopedEnv env{{"VELMAR_LOG_DIR", (dir / "logs").native()}};
  diag::log_shell_event("info", "before", nullptr);
  const auto log = dir / "logs" / "shell-events.jsonl";
  const auto size = fs::file_size(log);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which by default ends the process; ignored, the
  // write fails instead, after writing what fits.
  const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // The 40 bytes let part of the next line reach the file, so the test covers removing a partial
  // write.
  tight.rlim_cur = size + 40;  // room for part of the next line only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  diag::log_shell_event("info", "bundle_exported", {{"by", std::string(200, 'b')}});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(fs::file_size(log), size) << "the half line was cut back off";

  // Written after the failure, this line must parse and start on its own line, not after leftover
  // bytes.
  diag::log_shell_event("info", "after", nullptr);

  const auto lines = split_lines(read_file(log));
  ASSERT_EQ(lines.size(), 2u) << read_file(log);
  std::vector<std::string> events;
  for (const auto& line : lines) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    events.push_back(parsed.at("event"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
