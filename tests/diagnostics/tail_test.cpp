#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "diagnostics/event_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using velmar::testing::TempDir;

// The straightforward reading: all lines of the whole file.
std::optional<std::vector<std::string>> reference_lines(const std::string& content) {
  if (!velmar::text::is_valid_utf8(content)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t feed = content.find('\n', pos);
    if (feed == std::string::npos) {
      lines.push_back(content.substr(pos));
      break;
    }
    std::string line = content.substr(pos, feed - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = feed + 1;
  }
  return lines;
}

std::string reference_tail(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Equality that reports where two long texts part instead of printing them.
::testing::AssertionResult same_text(const std::optional<std::string>& got,
                                     const std::string& want) {
  if (!got) return ::testing::AssertionFailure() << "got nothing, want " << want.size() << " bytes";
  if (*got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got->size() && at < want.size() && (*got)[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got->size() << " bytes, want " << want.size()
                                       << ", first difference at byte " << at;
}

// The tests of line splitting read without the size bound, so that they see
// whole tails however long; the bound has its own table below.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The whole last lines of `lines` that fit in `max_bytes` together with the
// line feeds between them.
std::string bounded_tail(const std::vector<std::string>& lines, std::size_t n,
                         std::size_t max_bytes = diag::kTailMaxBytes) {
  std::size_t first = lines.size();
  std::size_t size = 0;
  while (first > 0 && lines.size() - first < n) {
    const std::size_t more = lines[first - 1].size() + (first == lines.size() ? 0 : 1);
    if (size + more > max_bytes) break;
    size += more;
    --first;
  }
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Every line of `tail` is a whole line of the file, and together they are
// the file's last lines.
::testing::AssertionResult whole_last_lines(const std::string& tail,
                                            const std::vector<std::string>& lines) {
  std::vector<std::string> got;
  for (std::size_t pos = 0;;) {
    const std::size_t feed = tail.find('\n', pos);
    got.push_back(tail.substr(pos, feed == std::string::npos ? feed : feed - pos));
    if (feed == std::string::npos) break;
    pos = feed + 1;
  }
  if (tail.empty()) return ::testing::AssertionSuccess();
  if (got.size() > lines.size()) return ::testing::AssertionFailure() << "more lines than the file";
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& want = lines[lines.size() - got.size() + i];
    if (got[i] != want) {
      return ::testing::AssertionFailure()
             << "line " << i << " of " << got.size() << " is " << got[i].size()
             << " bytes, the file's " << want.size() << ": not a whole line";
    }
  }
  return ::testing::AssertionSuccess();
}

// Tiny blocks put block boundaries between CR and LF and inside characters.
const std::size_t kBlockSizes[] = {1, 2, 3, 4, 5, 7, 64, diag::kTailBlockSize};

TEST(ReadTailLines, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t n;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"CR LF and LF endings", "a\r\nb\nc", 2, "b\nc"},
      {"CR before LF dropped in every line", "a\r\nb\r\nc", 3, "a\nb\nc"},
      {"final line feed starts no empty line", "a\nb\n", 1, "b"},
      {"final CR LF", "a\r\nb\r\n", 2, "a\nb"},
      {"empty last line before the final line feed", "a\nb\n\n", 2, "b\n"},
      {"fewer lines than asked", "a\nb\n", 5, "a\nb"},
      {"n = 0", "a\nb\n", 0, ""},
      {"empty file", "", 3, ""},
      {"only a line feed", "\n", 1, ""},
      {"blank lines", "\n\n\n", 2, "\n"},
      {"CR not before a LF stays", "a\rb\nc\r", 2, "a\rb\nc\r"},
      {"only the CR right before the LF goes", "a\r\r\nb", 2, "a\r\nb"},
      {"one line, no line feed", "single", 1, "single"},
      {"multi-byte characters", "α\nβγ\r\n😀€\n", 2, "βγ\n😀€"},
      {"invalid UTF-8 in the tail", "a\nb\xff\nc", 2, std::nullopt},
      {"truncated character at the end", "a\nb\xe2\x82", 1, std::nullopt},
      {"surrogate in the tail", "a\n\xed\xa0\x80", 1, std::nullopt},
      {"overlong form in the tail", "a\nx\xc0\xaf", 1, std::nullopt},
      {"stray continuation byte starting the tail", "abc\n\x80x", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("log.txt", c.content);
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE(block);
      EXPECT_EQ(diag::read_tail_lines(path, c.n, block), c.expected);
    }
  }
}

TEST(ReadTailLines, UnreadableFilesGiveNothing) {
  TempDir dir;
  EXPECT_EQ(diag::read_tail_lines(dir / "missing.log", 3), std::nullopt);
  EXPECT_EQ(diag::read_tail_lines(dir / "missing.log", 0), std::nullopt);
  EXPECT_EQ(diag::read_tail_lines(dir.path(), 3), std::nullopt);
  EXPECT_EQ(diag::read_tail_lines(dir.path(), 0), std::nullopt);
}

// Only the bytes read are checked: the tail and the part of the line before it
// that the last block reached. Bytes further up are never read.
TEST(ReadTailLines, ChecksOnlyTheBytesItReads) {
  TempDir dir;
  const std::string head = "\xff bad\n";
  const std::string filler(3 * diag::kTailBlockSize, 'x');
  const auto far = dir.write("far.log", head + filler + "\nx\ny\n");
  EXPECT_EQ(diag::read_tail_lines(far, 2), "x\ny");
  // Asking for every line reaches the bad byte, unless the size bound stops the
  // read first (see BoundedTail).
  EXPECT_EQ(diag::read_tail_lines(far, 4, diag::kTailBlockSize, kUnbounded), std::nullopt);

  // A bad byte in the partial line that the block reached counts.
  const auto near = dir.write("near.log",
                              "ok\nab\xff"
                              "cd\nx\ny");
  EXPECT_EQ(diag::read_tail_lines(near, 2), std::nullopt);
  EXPECT_EQ(diag::read_tail_lines(near, 2, 6), "x\ny");  // the block stops short of it

  // With nothing to return, nothing is read.
  EXPECT_EQ(diag::read_tail_lines(near, 0), "");
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// A tail is bounded: at most kTailMaxBytes come back, in whole lines only, and
// only about twice that is read however long the last line is.
TEST(ReadTailLines, BoundedTail) {
  constexpr std::size_t kMax = diag::kTailMaxBytes;
  std::string normal;
  for (int i = 0; i < 200; ++i) {
    normal += fmt::format(
        R"({{"event":"backend_request","fields":{{"path":"/sessions/{}","status":200}},)"
        R"("level":"info","source":"shell","ts":"2026-12-13T20:{:02}:00.000Z"}})"
        "\n",
        i, i % 60);
  }
  const std::string progress =
      repeated("\rDownloading model  42% [#########      ] 1.2 GiB", 2 << 20);
  struct Case {
    const char* name;
    std::string content;
    std::size_t n;
    std::size_t unread_head = 0;  // leading bytes the reference leaves out
  };
  const Case cases[] = {
      {"huge last line without line feeds", "--- backend start ---\n" + repeated("x", 1 << 20), 30},
      {"carriage-return progress, no line feed", "--- backend start ---\n" + progress, 30},
      {"progress ended by a line feed", progress + "\r\ndone\n", 30},
      {"normal log", normal, 30},
      {"normal log, 500 lines asked", normal, 500},
      {"CR LF lines longer than the bound", repeated("ab\r\n", 3 * kMax), 500000},
      {"bound cuts a 4-byte character", repeated("😀", 1 << 20), 30},
      {"bound cuts a 4-byte character, 1 byte later", repeated("😀", 1 << 20) + "a", 30},
      {"bound cuts a 4-byte character, 2 bytes later", repeated("😀", 1 << 20) + "ab", 30},
      {"bound cuts a 3-byte character", repeated("€", 1 << 20) + "a", 30},
      {"bound cuts a 2-byte character", repeated("é", 1 << 20) + "a", 30},
      // Bytes far above the bound are never read, so they cannot spoil the tail.
      {"invalid byte far above the bound", "\xff\n" + repeated("y", 1 << 20), 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("log.txt", c.content);
    const auto lines = reference_lines(c.content.substr(c.unread_head));
    ASSERT_TRUE(lines.has_value());
    for (std::size_t block : {std::size_t{1000}, diag::kTailBlockSize}) {
      SCOPED_TRACE(block);
      const auto tail = diag::read_tail_lines(path, c.n, block);
      ASSERT_TRUE(tail.has_value());
      EXPECT_LE(tail->size(), kMax);
      EXPECT_TRUE(velmar::text::is_valid_utf8(*tail));  // starts and ends on a boundary
      EXPECT_TRUE(same_text(tail, bounded_tail(*lines, c.n)));
      EXPECT_TRUE(whole_last_lines(*tail, *lines));
    }
  }

  // 30 ordinary lines come back whole.
  TempDir dir;
  const auto lines = reference_lines(normal);
  EXPECT_EQ(diag::read_tail_lines(dir.write("events.jsonl", normal), 30),
            reference_tail(*lines, 30));
  EXPECT_LT(reference_tail(*lines, 30).size(), kMax);
}

// The size that made the recovery screen freeze: 256 MiB (sparse, so the test
// stays small on disk) ending in progress output without a line feed.
TEST(ReadTailLines, BoundedTailOfAHugeFile) {
  TempDir dir;
  const auto path = dir.path() / "backend.log";
  { std::ofstream(path) << "--- backend start ---\n"; }
  std::filesystem::resize_file(path, std::uintmax_t{256} << 20);
  const std::string progress = repeated("\rDownloading 42%", diag::kTailMaxBytes);
  { std::ofstream(path, std::ios::app | std::ios::binary) << "\n" << progress; }
  const auto tail = diag::read_tail_lines(path, 30);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, progress.substr(0, diag::kTailMaxBytes));
  // One byte more and the last line no longer fits: nothing of it comes back.
  { std::ofstream(path, std::ios::app | std::ios::binary) << "%"; }
  EXPECT_EQ(diag::read_tail_lines(path, 30), "");
}

// Event-log lines of 150 bytes: the asked lines come back whole when they fit,
// and the bound never leaves half a line in front.
TEST(ReadTailLines, WholeLinesOnly) {
  auto lines_of = [](std::size_t count, std::size_t bytes, const char* ending) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      std::string line =
          fmt::format(R"({{"event":"e","fields":{{"i":{}}},"level":"info","pad":")", i);
      line += std::string(bytes - line.size() - 2, 'p') + "\"}";
      out += line + ending;
    }
    return out;
  };
  const std::string lf = lines_of(600, 150, "\n");
  const std::string crlf = lines_of(600, 150, "\r\n");
  const std::string many = lines_of(2000, 150, "\n");
  const std::string huge_last = lf + std::string(3 * diag::kTailMaxBytes, 'h');
  const std::string huge_before = lf.substr(0, 151 * 10) +
                                  std::string(3 * diag::kTailMaxBytes, 'h') + "\n" +
                                  lf.substr(0, 151 * 20);
  struct Case {
    const char* name;
    const std::string& content;
    std::size_t n;
    std::size_t max_bytes;
    std::size_t want_lines;
  };
  const Case cases[] = {
      {"600 lines, 500 asked", lf, 500, diag::kTailMaxBytes, 500},
      {"600 lines, 30 asked", lf, 30, diag::kTailMaxBytes, 30},
      {"CR LF, 500 asked", crlf, 500, diag::kTailMaxBytes, 500},
      {"CR LF, 30 asked", crlf, 30, diag::kTailMaxBytes, 30},
      {"2000 lines, every one asked", many, 2000, diag::kTailMaxBytes,
       (diag::kTailMaxBytes + 1) / 151},
      {"bound of 64 KiB cuts inside a line", lf, 500, 64 * 1024, (64 * 1024 + 1) / 151},
      {"CR LF, bound of 64 KiB", crlf, 500, 64 * 1024, (64 * 1024 + 1) / 151},
      {"huge last line without a line feed", huge_last, 30, diag::kTailMaxBytes, 0},
      {"huge line above the last 20", huge_before, 30, diag::kTailMaxBytes, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("events.jsonl", c.content);
    const auto lines = reference_lines(c.content);
    ASSERT_TRUE(lines.has_value());
    for (std::size_t block : {std::size_t{1000}, diag::kTailBlockSize}) {
      SCOPED_TRACE(block);
      const auto tail = diag::read_tail_lines(path, c.n, block, c.max_bytes);
      ASSERT_TRUE(tail.has_value());
      EXPECT_TRUE(whole_last_lines(*tail, *lines));
      const std::size_t count =
          tail->empty()
              ? 0
              : static_cast<std::size_t>(std::count(tail->begin(), tail->end(), '\n')) + 1;
      EXPECT_EQ(count, c.want_lines);
      EXPECT_LE(tail->size(), c.max_bytes);
      if (c.want_lines > 0) {
        EXPECT_EQ(tail->front(), '{');
      }
    }
  }
}

std::string random_content(std::mt19937& rng, std::size_t target, std::size_t long_line,
                           bool final_feed) {
  const char* const pieces[] = {"a", "b", "z", " ", "{", "\"", "é", "€", "😀", "会", "\r"};
  std::uniform_int_distribution<int> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string out;
  while (out.size() < target) {
    const int roll = percent(rng);
    const std::size_t length = roll < 3    ? long_line + static_cast<std::size_t>(percent(rng))
                               : roll < 10 ? 0
                                           : static_cast<std::size_t>(percent(rng) * 3);
    for (std::size_t i = 0; i < length; ++i) out += pieces[piece(rng)];
    out += percent(rng) < 30 ? "\r\n" : "\n";
  }
  if (!final_feed) out += "last é";
  return out;
}

TEST(ReadTailLines, LargeFileMatchesWholeFileReading) {
  std::mt19937 rng(20250131);
  TempDir dir;
  for (bool final_feed : {true, false}) {
    SCOPED_TRACE(final_feed ? "final line feed" : "no final line feed");
    // Some lines are longer than a block, so a line can span several blocks.
    const std::string content =
        random_content(rng, 5 * 1024 * 1024, diag::kTailBlockSize + 5000, final_feed);
    const auto lines = reference_lines(content);
    ASSERT_TRUE(lines.has_value());
    const auto path = dir.write("big.log", content);
    const std::size_t count = lines->size();
    ASSERT_GT(count, 1000u);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                          std::size_t{10}, std::size_t{57}, std::size_t{200}, std::size_t{1000},
                          count / 2, count - 1, count, count + 1, count + 1000}) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(same_text(diag::read_tail_lines(path, n, diag::kTailBlockSize, kUnbounded),
                            reference_tail(*lines, n)));
      // With the bound, the whole lines at its end that fit.
      EXPECT_TRUE(same_text(diag::read_tail_lines(path, n), bounded_tail(*lines, n)));
    }
    EXPECT_TRUE(
        same_text(diag::read_tail_lines(path, 300, 1000, kUnbounded), reference_tail(*lines, 300)));
  }
}

// Every block size against every n on small files: block boundaries land
// between CR and LF and inside every kind of character.
TEST(ReadTailLines, EveryBlockSizeMatchesWholeFileReading) {
  std::mt19937 rng(7);
  TempDir dir;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string content = random_content(rng, 600, 40, round % 2 == 0);
    const auto lines = reference_lines(content);
    ASSERT_TRUE(lines.has_value());
    const auto path = dir.write("small.log", content);
    for (std::size_t block = 1; block <= 19; ++block) {
      for (std::size_t n = 0; n <= lines->size() + 1; ++n) {
        ASSERT_EQ(diag::read_tail_lines(path, n, block), reference_tail(*lines, n))
            << "block " << block << ", n " << n;
      }
    }
  }
}

}  // namespace
