// The one loop under the backend's and the engine's output copiers, fed by a
// scripted reader so that a read failure can come at any point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/line_splitter.h"

namespace velmar {
namespace {

// A chunk the reader hands out; nothing: the read fails there.
using Step = std::optional<std::string>;
using Piece = std::pair<std::string, bool>;  // bytes, ends the line

std::vector<Piece> copied(const std::vector<Step>& steps) {
  std::size_t next = 0;
  std::size_t reads_after_end = 0;
  const ChunkReader read = [&](std::span<char> buffer) -> std::optional<std::size_t> {
    if (next == steps.size()) {
      ++reads_after_end;
      return 0;
    }
    const Step& step = steps[next++];
    if (!step) return std::nullopt;
    EXPECT_LE(step->size(), buffer.size());
    std::memcpy(buffer.data(), step->data(), step->size());
    return step->size();
  };
  std::vector<Piece> pieces;
  copy_lines(read, [&](std::string_view piece, bool ends_line) {
    pieces.emplace_back(std::string(piece), ends_line);
  });
  // Nothing is read past a failure or the end.
  EXPECT_EQ(next, std::min(steps.size(), static_cast<std::size_t>(
                                             std::find(steps.begin(), steps.end(), std::nullopt) -
                                             steps.begin()) +
                                             1));
  EXPECT_LE(reads_after_end, 1u);
  return pieces;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Piece> pieces;
};

TEST(CopyLines, EndAndFailureKeepEveryByteRead) {
  // A line of kMaxOutputLineBytes in reads of the copier's size, its last
  // byte given by the last read's.
  const auto line_at_limit = [](char last) {
    std::vector<Step> steps(kMaxOutputLineBytes / kOutputReadBytes,
                            std::string(kOutputReadBytes, 'y'));
    steps.back()->back() = last;
    return steps;
  };
  const auto then = [](std::vector<Step> steps, std::string more) {
    steps.emplace_back(std::move(more));
    return steps;
  };
  const std::string full(kMaxOutputLineBytes, 'y');
  const std::string all_but_cr = full.substr(1);

  const Case cases[] = {
      {"last_line_without_line_feed", {"a\r\nb"}, {{"a", true}, {"b", true}}},
      {"nothing", {}, {}},
      {"failure_before_anything", {std::nullopt}, {}},
      {"failure_mid_line",
       {"one\ntw", std::nullopt, "never read\n"},
       {{"one", true}, {"tw", true}}},
      {"failure_after_a_whole_line", {"one\n", std::nullopt}, {{"one", true}}},
      {"crlf_split_across_reads", {"x\r", "\ny\n"}, {{"x", true}, {"y", true}}},
      {"lone_cr_kept", {"a\rb\n", "c\r"}, {{"a\rb", true}, {"c\r", true}}},
      {"empty_lines_kept", {"\n\r\n\n"}, {{"", true}, {"", true}, {"", true}}},
      {"line_at_the_limit_whole", then(line_at_limit('y'), "\n"), {{full, true}}},
      {"line_over_the_limit_in_pieces",
       then(line_at_limit('y'), "zz\n"),
       {{full, false}, {"zz", true}}},
      {"line_over_the_limit_at_the_end",
       then(line_at_limit('y'), "z"),
       {{full, false}, {"z", true}}},
      {"crlf_across_the_limit_ends_the_line",
       then(line_at_limit('\r'), "\nnext\n"),
       {{all_but_cr, true}, {"next", true}}},
      {"line_at_the_limit_then_crlf",
       then(line_at_limit('y'), "\r\nnext\n"),
       {{full, true}, {"next", true}}},
      {"line_at_the_limit_then_crlf_across_reads",
       then(then(line_at_limit('y'), "\r"), "\nnext\n"),
       {{full, true}, {"next", true}}},
      {"line_at_the_limit_then_cr_and_text",
       then(then(line_at_limit('y'), "\r"), "X\n"),
       {{full, false}, {"\rX", true}}},
      {"line_at_the_limit_then_cr_at_the_end",
       then(line_at_limit('y'), "\r"),
       {{full, false}, {"\r", true}}},
      // A carriage return is never cut from what follows it.
      {"cr_at_the_limit_goes_with_what_follows",
       then(line_at_limit('\r'), "X\n"),
       {{all_but_cr, false}, {"\rX", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copied(c.steps), c.pieces) << c.name;
  }
}

}  // namespace
}  // namespace velmar
