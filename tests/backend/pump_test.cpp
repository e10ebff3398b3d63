/*
 * Checks how pump_child_output copies a child's pipe into a log file, using a helper program that
 * writes the chunks it is given. Each run spawns the helper, hands one of its streams to the pump
 * on a thread, joins the thread before waiting on the child, then reads the log back. The
 * expectations set the line rules: one CR before LF is dropped, a last line without LF gets one,
 * ill-formed UTF-8 is replaced, and long lines and split characters arrive whole. They also
 * require that existing log text is kept and that two pumps into one file never mix lines.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/launch.h"
#include "backend_test_support.h"

namespace velmar::backend::testing {
namespace {

// Runs `write_chunks` with the arguments, pumps its stdout into a fresh log
// and gives the log once the pump has ended.
std::string pumped(const std::vector<std::string>& chunks, const std::string& existing = "") {
  TempDir dir;
  const auto log = dir / "backend.log";
  if (!existing.empty()) dir.write("backend.log", existing);
  auto child = platform::os::ChildProcess::spawn({.program = kWriteChunks, .args = chunks});
  // Throws instead of using ASSERT_, because gtest's fatal assertions only work in functions
  // returning void, and this one returns the log text.
  if (!child) throw std::runtime_error(child.error().text());
  std::thread pump(pump_child_output, child->take_stdout(), log);
  // Joining first means every byte the pump took from the pipe is already in the log when it is
  // read.
  pump.join();
  EXPECT_EQ(child->wait().value(), 0);
  return read_file(log);
}

struct PumpCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;
};

void PrintTo(const PumpCase& c, std::ostream* os) {
  *os << c.name;
}

class PumpTest : public ::testing::TestWithParam<PumpCase> {};

TEST_P(PumpTest, CopiesLines) {
  EXPECT_EQ(pumped(GetParam().chunks), GetParam().expected);
}

// Chunks are escape text for the helper, while expected holds raw bytes; "pause" entries split a
// line or a character across separate writes, as the case names show.
INSTANTIATE_TEST_SUITE_P(
    Lines, PumpTest,
    ::testing::Values(PumpCase{"crlf_and_last_line_without_lf", {"a\\r\\nb"}, "a\nb\n"},
                      PumpCase{"plain_lines", {"one\\ntwo\\n"}, "one\ntwo\n"},
                      PumpCase{"nothing", {}, ""},
                      PumpCase{"empty_lines_kept", {"\\n\\r\\n\\n"}, "\n\n\n"},
                      PumpCase{"only_one_cr_removed", {"a\\r\\r\\n"}, "a\r\n"},
                      PumpCase{"lone_cr_kept", {"a\\rb\\n"}, "a\rb\n"},
                      PumpCase{"cr_of_a_last_line_without_lf_kept", {"a\\r"}, "a\r\n"},
                      PumpCase{"line_split_across_writes",
                               {"hel", "pause", "lo\\nwor", "pause", "ld"},
                               "hello\nworld\n"},
                      PumpCase{
                          "cr_and_lf_in_separate_writes", {"x\\r", "pause", "\\ny\\n"}, "x\ny\n"},
                      PumpCase{"invalid_utf8_replaced",
                               {"caf\\xe9\\n\\xc3\\xa9t\\xc3\\xa9\\n"},
                               "caf\xEF\xBF\xBD\n\xC3\xA9t\xC3\xA9\n"},
                      PumpCase{"character_split_across_writes_kept_whole",
                               {"\\xc3", "pause", "\\xa9\\n"},
                               "\xC3\xA9\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PumpLongLineTest, LinesAroundTheBufferSizeArriveWhole) {
  // One below, at and one above the pump's buffer, and three buffers plus seven, so a line ends
  // before, on and past a read boundary; the second copy has no LF and still gets one.
  for (const std::size_t n :
       {kPumpBufferBytes - 1, kPumpBufferBytes, kPumpBufferBytes + 1, 3 * kPumpBufferBytes + 7}) {
    const std::string rep = "rep:" + std::to_string(n) + ":y";
    EXPECT_EQ(pumped({rep, "\\r\\n", rep}), std::string(n, 'y') + "\n" + std::string(n, 'y') + "\n")
        << n;
  }
}

TEST(PumpLongLineTest, OneMegabyteWithoutLineFeedIsCopiedWhole) {
  EXPECT_EQ(pumped({"rep:1048576:z"}), std::string(1048576, 'z') + "\n");
}

// A line longer than the copier holds is written in pieces: a character cut
// at a piece's end still arrives whole, and an ill-formed byte there is still
// replaced once.
TEST(PumpLongLineTest, CharacterAtAPieceEndArrivesWhole) {
  // Starting the character one or two bytes before the piece limit puts the cut after its first or
  // its second byte.
  for (const std::size_t before : {kMaxOutputLineBytes - 1, kMaxOutputLineBytes - 2}) {
    const std::string rep = "rep:" + std::to_string(before) + ":y";
    EXPECT_EQ(pumped({rep, "\\xe2\\x82\\xac\\n"}), std::string(before, 'y') + "\xE2\x82\xAC\n")
        << before;
  }
  // A lone lead byte at the piece end, with only LF after it, gives one replacement, not one per
  // piece.
  const std::string rep = "rep:" + std::to_string(kMaxOutputLineBytes - 1) + ":y";
  EXPECT_EQ(pumped({rep, "\\xe2\\n"}),
            std::string(kMaxOutputLineBytes - 1, 'y') + "\xEF\xBF\xBD\n");
}

TEST(PumpLongLineTest, AppendsToWhatIsThere) {
  EXPECT_EQ(pumped({"new\\n"}, "--- header ---\n"), "--- header ---\nnew\n");
}

// Without a log file the pipe is still drained, so the child never blocks.
TEST(PumpLongLineTest, AnUnopenableLogStillDrainsThePipe) {
  TempDir dir;
  auto child =
      platform::os::ChildProcess::spawn({.program = kWriteChunks, .args = {"rep:1048576:q"}});
  ASSERT_TRUE(child.has_value());
  // The log lies under a folder that does not exist, so opening fails; the 1 MiB the child writes
  // must still be read, or the child would block and wait would not return.
  std::thread pump(pump_child_output, child->take_stdout(), dir / "no-dir" / "backend.log");
  pump.join();
  EXPECT_EQ(child->wait().value(), 0);
  // The pump creates no missing folders.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-dir"));
}

// Two pumps of one child write whole lines into one file.
TEST(PumpLongLineTest, StdoutAndStderrLinesDoNotMix) {
  TempDir dir;
  const auto log = dir / "backend.log";
  std::vector<std::string> args;
  // Fifty rounds of one 5000-byte line to each stream give the 100 lines counted below.
  for (int i = 0; i < 50; ++i) {
    args.push_back("stdout");
    args.push_back("rep:5000:o");
    args.push_back("\\n");
    args.push_back("stderr");
    args.push_back("rep:5000:e");
    args.push_back("\\n");
  }
  auto child = platform::os::ChildProcess::spawn({.program = kWriteChunks, .args = args});
  ASSERT_TRUE(child.has_value());
  std::thread out(pump_child_output, child->take_stdout(), log);
  std::thread err(pump_child_output, child->take_stderr(), log);
  out.join();
  err.join();
  EXPECT_EQ(child->wait().value(), 0);
  const std::string text = read_file(log);
  int lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    // Every line, the last one included, must end in LF.
    ASSERT_NE(lf, std::string::npos);
    const std::string line = text.substr(start, lf - start);
    EXPECT_TRUE(line == std::string(5000, 'o') || line == std::string(5000, 'e'))
        << "line " << lines << " is mixed";
    ++lines;
    start = lf + 1;
  }
  EXPECT_EQ(lines, 100);
}

}  // namespace
}  // namespace velmar::backend::testing
