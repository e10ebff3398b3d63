// What two writers of long lines must leave in one file when they write at
// once: every line whole, none cut into by the other's.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace velmar::testing {

// Passes when `content` is exactly `count` lines, each ended by a line feed and
// made of `length` copies of one character.
inline ::testing::AssertionResult whole_lines(std::string_view content, std::size_t length,
                                              std::size_t count) {
  std::size_t lines = 0;
  for (std::size_t start = 0; start < content.size(); ++lines) {
    const auto end = content.find('\n', start);
    if (end == std::string_view::npos) {
      return ::testing::AssertionFailure() << "line " << lines << " has no line feed";
    }
    const auto line = content.substr(start, end - start);
    if (line.size() != length) {
      return ::testing::AssertionFailure()
             << "line " << lines << " has " << line.size() << " characters, not " << length;
    }
    if (!line.empty() && line.find_first_not_of(line.front()) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "line " << lines << " mixes two writers' text";
    }
    start = end + 1;
  }
  if (lines != count) return ::testing::AssertionFailure() << lines << " lines, not " << count;
  return ::testing::AssertionSuccess();
}

}  // namespace velmar::testing
