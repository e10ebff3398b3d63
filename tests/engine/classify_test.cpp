/*
 * Table tests of classify_engine_line, which maps one line of engine output to "error", "warn" or
 * nothing, and of platform::os::unicode_lower. The cases cover level= fields, failure and warning
 * words in any letter case, and HTTP status columns. They also fix precedence: error wins over
 * warning whichever comes first. Non-ASCII, invalid or NUL bytes placed before a pattern must not
 * hide it. PrintTo labels each parameterised case by its name in gtest output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/engine_output.h"
#include "platform/os/unicode.h"

namespace velmar::engine {
namespace {

struct ClassifyCase {
  const char* name;
  std::string line;
  std::optional<std::string> level;
};

// gtest finds this overload through argument-dependent lookup and uses it to name each case
// instead of dumping the struct's bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) {
  *os << c.name;
}

class ClassifyEngineLine : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyEngineLine, GivesTheLevel) {
  const auto& c = GetParam();
  const auto level = classify_engine_line(c.line);
  if (c.level) {
    ASSERT_TRUE(level.has_value()) << c.line;
    EXPECT_EQ(*level, *c.level) << c.line;
  } else {
    // gtest evaluates the streamed message only when the expectation fails, that is when `level`
    // holds a value, so the dereference then prints the unexpected level.
    EXPECT_FALSE(level.has_value()) << c.line << " gave " << *level;
  }
}

// Only the status codes 400, 404, 500 and 503 count here, and 200 does not. A status needs a blank
// after it, and a four-digit number is not a status. Neither the bare word "error" nor level=INFO
// produces a level.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyEngineLine,
    ::testing::Values(
        ClassifyCase{"level_error", "time=2025 level=ERROR source=server.go msg=x", "error"},
        ClassifyCase{"level_warn_capitals", "time=2025 level=WARN msg=\"low vram\"", "warn"},
        ClassifyCase{"error_loading_mixed_case", "Error Loading model /models/x", "error"},
        ClassifyCase{"error_loading_shouting", "ERROR LOADING llama", "error"},
        ClassifyCase{"unable_to_load", "Unable To Load library libcuda", "error"},
        ClassifyCase{"failed", "llama runner process has FAILED", "error"},
        ClassifyCase{"panic", "Panic: runtime error", "error"},
        ClassifyCase{"status_500", "[GIN] 2025 | 500 |  1.2ms | 127.0.0.1 | POST", "error"},
        ClassifyCase{"status_400", "[GIN] 2025 | 400 |  1.2ms", "error"},
        ClassifyCase{"status_404", "[GIN] 2025 | 404 |  3.1µs | 127.0.0.1 | GET", "error"},
        ClassifyCase{"status_503", "[GIN] 2025 | 503 |  1.2ms", "error"},
        ClassifyCase{"status_200", "[GIN] 2025 | 200 |  3.1µs | 127.0.0.1 | GET", std::nullopt},
        ClassifyCase{"status_without_trailing_blank", "[GIN] | 404", std::nullopt},
        ClassifyCase{"status_four_digits", "[GIN] | 4040 |", std::nullopt},
        ClassifyCase{"warning", "Warning: could not detect GPU", "warn"},
        ClassifyCase{"warning_and_failed", "WARNING: download failed, retrying", "error"},
        ClassifyCase{"failed_before_warning_order", "failed; warning follows", "error"},
        ClassifyCase{"bare_word_error", "error", std::nullopt},
        ClassifyCase{"word_error_in_sentence", "no error here", std::nullopt},
        ClassifyCase{"level_equals_info", "level=INFO msg=\"listening\"", std::nullopt},
        ClassifyCase{"empty", "", std::nullopt},
        // Non-ASCII text in front must not shift or hide the pattern.
        ClassifyCase{"non_ascii_before_pattern", "Größe überschritten – FAILED", "error"},
        ClassifyCase{"cyrillic_before_warn", "Модель: level=Warn", "warn"},
        // U+0130 lower-cases to two code points; the match after it still counts.
        ClassifyCase{"dotted_capital_i_before_pattern", "\xC4\xB0stanbul PANIC", "error"},
        // A fullwidth capital F lower-cases to a fullwidth f, not to "f".
        ClassifyCase{"fullwidth_letter_is_not_ascii",
                     "\xEF\xBC\xA6"
                     "AILED",
                     std::nullopt},
        ClassifyCase{"greek_capitals_before_pattern", "ΣΦΑΛΜΑ Level=Error", "error"},
        ClassifyCase{"invalid_utf8_before_pattern", "\xFF\xFE level=error", "error"},
        ClassifyCase{"nul_before_pattern", std::string("abc\0FAILED", 10), "error"}));

TEST(UnicodeLower, UsesFullCaseMapping) {
  // Both capital sigmas lower-case differently: the inner one becomes σ and the word-final one
  // becomes ς. This shows the mapping looks at context, not at one character at a time.
  EXPECT_EQ(platform::os::unicode_lower("ÀÉÎÕÜ ΣΑΣ ДОМ"), "àéîõü σας дом");
  // One character becomes two: "i" followed by a combining dot above.
  EXPECT_EQ(platform::os::unicode_lower("\xC4\xB0"), "i\xCC\x87");
  // A three-byte sign lower-cases to a one-byte ASCII letter, so the output can be shorter than
  // the input.
  EXPECT_EQ(platform::os::unicode_lower("\xE2\x84\xAA"), "k");
  // An invalid byte is replaced by a three-byte sequence rather than dropped, and the letters on
  // either side are still lowered.
  EXPECT_EQ(platform::os::unicode_lower("A\xFF"
                                        "B"),
            "a\xEF\xBF\xBD"
            "b");
  // The NUL in the middle is kept and the letter after it is lowered, so the whole length is
  // processed, not just the text up to the first zero byte.
  EXPECT_EQ(platform::os::unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace velmar::engine
