/*
 * Checks the copier that pumps an engine process's output pipe into a log file, and the line
 * splitter under it. Each fixture test spawns /bin/sh to print known bytes and hands the child's
 * stdout or stderr pipe to pump_engine_output. It then checks two results. The first is the log
 * file, where every line ends in a bare line feed. The second is the JSON-lines event log, where
 * only lines judged warnings or errors appear. The EngineLineSplitter tests feed bytes straight in
 * and collect what the sink receives, checking the cap on piece length and on memory held between
 * feeds.
 */
#include "engine/engine_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "platform/os/process.h"
#include "support/whole_lines.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using testing::read_file;

// Each test gets its own temporary folder, and VELMAR_LOG_DIR points the event log into it for the
// test's whole life.
class PumpEngineOutput : public ::testing::Test {
 protected:
  // A child that writes `bytes` (printf format) to standard output, or to standard error.
  os::ChildProcess writer(const std::string& printf_format, bool to_stderr = false) {
    os::SpawnOptions options;
    options.program = "/bin/sh";
    // The format travels as the shell's $0, so printf expands its escapes. The doubled backslashes
    // in the C++ literals reach printf as \n, \r or \377, and the shell quotes nothing in them.
    options.args = {"-c", to_stderr ? "printf \"$0\" >&2" : "printf \"$0\"", printf_format};
    auto child = os::ChildProcess::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    return std::move(*child);
  }

  std::vector<nlohmann::json> events() {
    // Events land under the log directory as shell-events.jsonl, and each call rereads the whole
    // file, so it sees every event written so far.
    return testing::read_json_lines(dir_ / "logs" / "shell-events.jsonl");
  }

  // dir_ must stay declared before env_ and log_. Members initialise in declaration order, and
  // both are built from dir_.
  testing::TempDir dir_{"velmar-engine-output"};
  testing::ScopedEnv env_{{"VELMAR_LOG_DIR", (dir_ / "logs").native()}};
  fs::path log_ = dir_ / "engine.log";
};

TEST_F(PumpEngineOutput, CopiesEveryLineAndTheLastOneWithoutLineFeed) {
  // CR LF and a lone LF each end a line, and the empty line between them survives. The last line
  // has no line feed yet still gets one in the copy.
  auto child = writer("first\\r\\n\\nsecond\\r\\nlast without line feed");
  pump_engine_output(child.take_stdout(), log_);
  (void)child.wait();
  EXPECT_EQ(read_file(log_), "first\n\nsecond\nlast without line feed\n");
}

// The engine's two streams copied at once, lines far longer than a pipe's
// atomic write: each line still lands whole.
TEST_F(PumpEngineOutput, TwoCopiersOfLongLinesNeverMixInsideALine) {
  // These constants must match the literal 200 and 10000 in the shell script below; changing one
  // side alone makes the whole_lines check fail.
  constexpr int kLines = 200;
  constexpr std::size_t kLength = 10'000;
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "line_a=$(head -c 10000 /dev/zero | tr '\\0' a); "
                  "line_b=$(head -c 10000 /dev/zero | tr '\\0' b); "
                  "i=0; while [ $i -lt 200 ]; do echo \"$line_a\"; echo \"$line_b\" >&2; "
                  "i=$((i+1)); done"};
  auto child = os::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  // stderr is pumped on its own thread while this thread pumps stdout, so two copiers append to
  // log_ at once. The pipe is moved into the mutable lambda so the thread owns it.
  std::thread err_copier(
      [pipe = child->take_stderr(), this]() mutable { pump_engine_output(std::move(pipe), log_); });
  pump_engine_output(child->take_stdout(), log_);
  err_copier.join();
  EXPECT_EQ(child->wait().value(), 0);

  // The log must hold 400 lines of exactly 10000 bytes each. A line built from pieces of both
  // streams would fail the length or the single-character check.
  EXPECT_TRUE(testing::whole_lines(read_file(log_), kLength, 2u * kLines));
}

TEST_F(PumpEngineOutput, AppendsToWhatIsThere) {
  // The temporary stream writes and closes before the copier opens the file, so the expected text
  // shows the copier appends rather than truncates.
  std::ofstream(log_) << "earlier\n";
  auto child = writer("one\\ntwo\\n");
  pump_engine_output(child.take_stdout(), log_);
  (void)child.wait();
  EXPECT_EQ(read_file(log_), "earlier\none\ntwo\n");
}

TEST_F(PumpEngineOutput, LogsClassifiedLinesAsTheyWereRead) {
  // Five lines are printed, but only three are expected as events. The INFO line and the request
  // line with status 200 are copied to the log without being logged as events.
  auto child = writer(
      "time=1 level=INFO msg=ok\\n"
      "Error Loading Model X\\n"
      "level=WARN low memory\\n"
      "[GIN] | 200 | GET\\n"
      "Final PANIC");
  pump_engine_output(child.take_stdout(), log_);
  (void)child.wait();
  const auto lines = events();
  // Events keep read order, and the last line, which has no line feed, still yields one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["source"], "engine");
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["event"], "engine_log");
  // The fields hold only the whole line as detail; nothing is parsed out of it.
  EXPECT_EQ(lines[0]["fields"], (nlohmann::json{{"detail", "Error Loading Model X"}}));
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["fields"]["detail"], "level=WARN low memory");
  EXPECT_EQ(lines[2]["level"], "error");
  EXPECT_EQ(lines[2]["fields"]["detail"], "Final PANIC");
}

TEST_F(PumpEngineOutput, ClassifiesEvenWhenTheLogCannotBeOpened) {
  // The parent folder doesn't exist, and the test expects the copier not to create it. The line is
  // still classified and logged as an event.
  const fs::path unreachable = dir_ / "missing-folder" / "engine.log";
  auto child = writer("startup failed\\n", /*to_stderr=*/true);
  pump_engine_output(child.take_stderr(), unreachable);
  (void)child.wait();
  EXPECT_FALSE(fs::exists(unreachable));
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["detail"], "startup failed");
}

TEST_F(PumpEngineOutput, KeepsRawBytesInTheCopy) {
  // 0xFF can't appear in valid UTF-8. The copy must keep the byte raw, while the event's detail
  // carries the three bytes shown in its place.
  auto child = writer("bad \\377 byte failed\\n");
  pump_engine_output(child.take_stdout(), log_);
  (void)child.wait();
  EXPECT_EQ(read_file(log_), "bad \xFF byte failed\n");
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["detail"], "bad \xEF\xBF\xBD byte failed");
}

TEST_F(PumpEngineOutput, LongLinesAcrossReadsStayWhole) {
  // The test expects this 20007-byte line copied whole, so kMaxEngineLineBytes must be larger. Of
  // the two lines, only one yields an event.
  const std::string long_part(20000, 'x');
  auto child = writer(long_part + " failed\\nshort\\n");
  pump_engine_output(child.take_stdout(), log_);
  (void)child.wait();
  EXPECT_EQ(read_file(log_), long_part + " failed\nshort\n");
  ASSERT_EQ(events().size(), 1u);
}

TEST_F(PumpEngineOutput, TwoCopiersShareTheFileLineByLine) {
  // Two separate children are pumped on two threads into one file. Each 200-byte line must arrive
  // whole, two of each letter, in any interleaving.
  auto out_child = writer(std::string(200, 'a') + "\\n" + std::string(200, 'a') + "\\n");
  auto err_child = writer(std::string(200, 'b') + "\\n" + std::string(200, 'b') + "\\n",
                          /*to_stderr=*/true);
  std::thread out([&] { pump_engine_output(out_child.take_stdout(), log_); });
  std::thread err([&] { pump_engine_output(err_child.take_stderr(), log_); });
  out.join();
  err.join();
  (void)out_child.wait();
  (void)err_child.wait();
  const auto lines = testing::read_lines(log_);
  ASSERT_EQ(lines.size(), 4u);
  int as = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(line == std::string(200, 'a') || line == std::string(200, 'b')) << line;
    as += line[0] == 'a';
  }
  EXPECT_EQ(as, 2);
}

// An engine writing one endless line (no line feed for hundreds of MiB): the
// copier holds one bounded piece at a time and loses no byte.
TEST(EngineLineSplitter, EndlessLineIsHandedOnInBoundedPieces) {
  // The default splitter's cap is kMaxEngineLineBytes, as the checks on longest and most_held
  // below rely on.
  EngineLineSplitter splitter;
  std::size_t total = 0;
  std::size_t pieces = 0;
  std::size_t longest = 0;
  bool only_x = true;
  const EngineLineSplitter::Sink sink = [&](std::string_view line) {
    total += line.size();
    ++pieces;
    longest = std::max(longest, line.size());
    only_x = only_x && line.find_first_not_of('x') == std::string_view::npos;
  };
  const std::string chunk(8192, 'x');
  // 8192 chunks of 8192 bytes make 64 MiB with no line feed anywhere.
  constexpr std::size_t kChunks = 8192;  // 64 MiB
  std::size_t most_held = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    splitter.feed(chunk, sink);
    // Sampled after every feed, the buffer kept between feeds must never grow past one piece.
    most_held = std::max(most_held, splitter.retained_capacity());
  }
  splitter.finish(sink);
  EXPECT_LE(most_held, kMaxEngineLineBytes);
  EXPECT_EQ(total, kChunks * chunk.size());
  EXPECT_EQ(longest, kMaxEngineLineBytes);
  // Every piece is expected to be full, so 64 MiB must divide evenly by the cap, and finish must
  // add no empty piece at the end.
  EXPECT_EQ(pieces, kChunks * chunk.size() / kMaxEngineLineBytes);
  EXPECT_TRUE(only_x);
}

TEST(EngineLineSplitter, PiecesKeepCharactersAndCarriageReturnsWhole) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  // The cap here is 8 bytes. "123456789\n" gives "12345678" then "9". A multi-byte character that
  // would cross the cap moves whole into the next piece. A CR just past a full piece is carried
  // into the next piece: a following LF makes it that line's end, and anything else keeps it as
  // text, as in "\rab".
  const Case cases[] = {
      {"lines and a last line without a line feed", "a\r\n\nb\rc\nlast", {"a", "", "b\rc", "last"}},
      {"exactly the limit, then its line feed", "12345678\nx", {"12345678", "x"}},
      {"one byte over the limit", "123456789\n", {"12345678", "9"}},
      {"a 2-byte character across the limit", "1234567\xc3\xa9\n", {"1234567", "\xc3\xa9"}},
      {"a 4-byte character across the limit",
       "123456\xf0\x9f\x98\x80z\n",
       {"123456", "\xf0\x9f\x98\x80z"}},
      {"a carriage return at the limit before its line feed", "1234567\r\n", {"1234567"}},
      {"a carriage return at the limit before more text", "1234567\rab\n", {"1234567", "\rab"}},
      {"exactly the limit, then CR LF", "12345678\r\nx", {"12345678", "x"}},
      {"exactly the limit, then CR and more text", "12345678\rab\n", {"12345678", "\rab"}},
      {"exactly the limit, then CR and the end", "12345678\r", {"12345678", "\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole and byte by byte: the reads' sizes change nothing.
    for (const bool bytewise : {false, true}) {
      EngineLineSplitter splitter(8);
      std::vector<std::string> got;
      const EngineLineSplitter::Sink sink = [&](std::string_view line) { got.emplace_back(line); };
      if (bytewise) {
        for (const char byte : c.input) splitter.feed(std::string_view(&byte, 1), sink);
      } else {
        splitter.feed(c.input, sink);
      }
      splitter.finish(sink);
      // Each case runs twice, once fed whole and once byte by byte, and both runs must give the
      // same pieces.
      EXPECT_EQ(got, c.lines) << (bytewise ? "byte by byte" : "whole");
      // A string's own small buffer is the least it holds.
      EXPECT_LE(splitter.retained_capacity(), std::max(std::size_t{8}, std::string().capacity()));
    }
  }
}

// A line of exactly the limit whose CR LF comes after it is one line, not that
// line and an empty one.
TEST_F(PumpEngineOutput, LineOfExactlyTheLimitEndingInCrLfIsOneLine) {
  // The cap's worth of y is followed by CR LF. Splitting blindly would give the full piece and
  // then an empty line from the CR LF; the expected log has neither extra line.
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "head -c " + std::to_string(kMaxEngineLineBytes) +
                            " /dev/zero | tr '\\0' y; printf '\\r\\nnext\\r\\n'"};
  auto child = os::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  pump_engine_output(child->take_stdout(), log_);
  (void)child->wait();
  EXPECT_EQ(read_file(log_), std::string(kMaxEngineLineBytes, 'y') + "\nnext\n");
}

// Through the real copier: a line twice the limit lands as two lines, and the
// line after it is untouched.
TEST_F(PumpEngineOutput, OverlongLineIsCopiedInPieces) {
  // 2 × cap + 10 bytes is expected as two full pieces and a 10-byte remainder, each with its own
  // line feed in the copy.
  const std::string long_line(2 * kMaxEngineLineBytes + 10, 'y');
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "head -c " + std::to_string(long_line.size()) +
                            " /dev/zero | tr '\\0' y; printf '\\nafter failed\\n'"};
  auto child = os::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  pump_engine_output(child->take_stdout(), log_);
  (void)child->wait();
  const std::string piece(kMaxEngineLineBytes, 'y');
  EXPECT_EQ(read_file(log_),
            piece + "\n" + piece + "\n" + std::string(10, 'y') + "\nafter failed\n");
  // Only "after failed" yields an event; the pieces of y yield none.
  ASSERT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace velmar::engine
