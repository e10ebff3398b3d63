/*
 * Checks two helpers of common/text.h against tables. decode_code_point reads one UTF-8 sequence
 * at a byte offset and returns the code point together with its byte length. query_params splits a
 * URL query into parameters, each exposing its whole text and its name. Each row is checked on its
 * own, and a failure reports the offset or query that caused it.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct DecodeCase {
  std::string_view utf8;
  std::size_t at;
  char32_t code_point;
  std::size_t length;
};

TEST(DecodeCodePoint, EachEncodedLengthAndAnOffsetInsideText) {
  const DecodeCase cases[] = {
      {"a", 0, U'a', 1},
      {"\xC3\xA9", 0, U'\u00E9', 2},
      {"\xE2\x80\xAF", 0, U'\u202F', 3},  // narrow no-break space
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"x\xE3\x80\x80y", 1, U'\u3000', 3},  // ideographic space between letters
      {"x\xE3\x80\x80y", 4, U'y', 1},
  };
  // The last two rows start at bytes 1 and 4 of the same text: the three-byte sequence beginning
  // at 1 ends just before 4, so the offset after it lands on the following letter.
  for (const auto& c : cases) {
    const auto [value, length] = velmar::text::decode_code_point(c.utf8, c.at);
    EXPECT_EQ(static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(c.code_point))
        << "at " << c.at;
    EXPECT_EQ(length, c.length) << "at " << c.at;
  }
}

// The walk both the mail-link filter and the URL redaction take over a query:
// every '&' splits, empty parameters are kept in place, nothing is decoded.
TEST(QueryParams, SplitsAtEveryAmpersandAndNamesEndAtTheFirstEquals) {
  struct Case {
    std::string_view query;
    std::vector<std::pair<std::string, std::string>> params;  // whole, name
  };
  // In every row the number of parameters is one more than the number of ampersands, so an empty
  // query yields one empty parameter. A '#' stays inside the parameter text rather than ending the
  // query.
  const Case cases[] = {
      {"", {{"", ""}}},
      {"a=1", {{"a=1", "a"}}},
      {"a=1&b=2", {{"a=1", "a"}, {"b=2", "b"}}},
      {"a=1&&b", {{"a=1", "a"}, {"", ""}, {"b", "b"}}},
      {"&", {{"", ""}, {"", ""}}},
      {"x=1=2&=v&flag", {{"x=1=2", "x"}, {"=v", ""}, {"flag", "flag"}}},
      {"%61ttach=f&A%3Db=c", {{"%61ttach=f", "%61ttach"}, {"A%3Db=c", "A%3Db"}}},
      {"q=a#frag&b", {{"q=a#frag", "q"}, {"b", "b"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& param : velmar::text::query_params(c.query)) {
      got.emplace_back(param.whole, param.name);
    }
    EXPECT_EQ(got, c.params) << "query \"" << c.query << "\"";
  }
}

}  // namespace
