/*
 * Byte-level UTF-8 and URL-text helpers. `decode_one` is the only validating decoder:
 * `is_valid_utf8`, `lossy_utf8` and `utf8_sequence_length` all step through text with it.
 * `decode_code_point`, `code_point_count` and `truncate_code_points` look only at lead and
 * continuation bits and trust their input to be valid. The rest (percent-decoding, query
 * splitting, port parsing, lower-casing and the JSON depth scan) work on plain bytes with no
 * decoding.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace velmar::text {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there
// are ill-formed; `bad` receives how many bytes form the maximal invalid subpart.
std::size_t decode_one(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // Starting at 1 means a lead byte that is not allowed at all is replaced by exactly one U+FFFD.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    // Only the second byte gets a narrowed range: for E0 it excludes overlong forms, for ED
    // surrogates, for F0 overlongs and for F4 code points past U+10FFFF.
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed, and `bad` covers the bytes that
    // were accepted before the end.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // `bad` grows with each accepted byte: for E2 82 41 it ends at 2, so E2 82 becomes one U+FFFD
    // and 41 is decoded on its own.
    bad = k + 1;
  }
  return need + 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid) {
  return decode_one(bytes, at, invalid);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, common in answers of tens of megabytes, eight bytes at a time.
    std::uint64_t word = 0;
    if (i + sizeof word <= bytes.size() &&
        (std::memcpy(&word, bytes.data() + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      i += sizeof word;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always moves forward.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::pair<char32_t, std::size_t> decode_code_point(std::string_view utf8, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(utf8[at]);
  // The length comes from the lead byte alone: C3 A9 gives length 2 and value (0x03 << 6) | 0x29 =
  // 0xE9.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1   ? lead
                   : length == 2 ? lead & 0x1F
                   : length == 3 ? lead & 0x0F
                                 : lead & 0x07;
  // Stops at the end of the text, but the full length from the lead byte is still returned.
  for (std::size_t k = 1; k < length && at + k < utf8.size(); ++k) {
    value = (value << 6) | (static_cast<std::uint8_t>(utf8[at + k]) & 0x3F);
  }
  return {value, length};
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    // Each byte that is not 10xxxxxx starts a code point.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view truncate_code_points(std::string_view utf8, std::size_t max_code_points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<std::uint8_t>(utf8[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the code point after the allowed count: "aéb" with a limit of 2
      // returns "aé", and a limit of 0 returns an empty view.
      if (seen == max_code_points) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // An escape needs two more bytes, so a trailing "%4" is copied as it is.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_value(input[i + 1]);
      const int lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the 32-bit value never passes 655359. Leading zeros are
    // accepted: "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<QueryParam> query_params(std::string_view query) {
  std::vector<QueryParam> params;
  while (true) {
    const auto amp = query.find('&');
    const auto whole = query.substr(0, amp);
    // A part with no '=' gives npos, so its name is the whole part. An empty query gives one empty
    // parameter.
    params.push_back({whole, whole.substr(0, whole.find('='))});
    if (amp == std::string_view::npos) return params;
    query.remove_prefix(amp + 1);
  }
}

std::string ascii_lower(std::string_view input) {
  std::string out(input);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool json_nesting_within(std::string_view json_text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace velmar::text
