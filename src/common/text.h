// UTF-8 helpers shared by every layer: the shell treats paths and outside
// bytes as raw, and converts them to text only where text is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at byte `at`, or 0 when
// the bytes there are ill-formed; `invalid` then receives the length of the
// maximal invalid subpart, which one U+FFFD replaces.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// A path converted to text the same way.
std::string path_text(const std::filesystem::path& path);

// The code point of valid UTF-8 text that starts at byte `at`, and its length in bytes.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view utf8, std::size_t at);

// Number of code points in valid UTF-8 text.
std::size_t code_point_count(std::string_view utf8);

// The first `max_code_points` code points of valid UTF-8 text; never cuts inside a character.
std::string_view truncate_code_points(std::string_view utf8, std::size_t max_code_points);

// Percent-decoding of a URI component; bytes that are not a valid %XX escape stay as they are.
// The result is raw bytes (it may be ill-formed UTF-8).
std::string percent_decode(std::string_view input);

// One parameter of a URL's query as written: `whole` is the text between two
// '&' (maybe empty), `name` its part before the first '=' (all of it when it
// has none). Neither is decoded.
struct QueryParam {
  std::string_view whole;
  std::string_view name;
};

// The parameters of `query` (the text after a URL's '?'), split
// at every '&' and in order, empty ones included: "a=1&&b" gives "a=1", "", "b".
std::vector<QueryParam> query_params(std::string_view query);

// Plain decimal digits with a value up to 65535 (no sign, no blanks), else nothing.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view digits);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view input);

// True when JSON text nests arrays and objects at most `limit` deep, found in
// one pass over the bytes (strings skipped) that stops once the limit is
// passed. Checked before parsing outside JSON: copying, printing and freeing a
// parsed value recurse once per level, so a deep enough one ends the process.
bool json_nesting_within(std::string_view json_text, int limit);

}  // namespace velmar::text
