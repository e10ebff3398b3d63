/*
 * Table-driven tests of SemVer::parse, to_string, compare_versions, parse_number and Url::parse.
 * Accepted inputs must parse to the expected fields and print back; refused ones must give a
 * non-empty error text. Each precedence pair lists the lower version first and is checked in both
 * directions and against itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app_config/config.h"
#include "app_config/semver.h"

namespace velmar::app_config {
namespace {

struct GoodVersion {
  std::string text;
  SemVer expected;
};

class SemVerAccepts : public testing::TestWithParam<GoodVersion> {};

// Round-tripping shows that to_string prints exactly the parsed fields, with nothing normalised.
TEST_P(SemVerAccepts, ParsesAndRoundTrips) {
  const auto& [text, expected] = GetParam();
  const auto parsed = SemVer::parse(text);
  ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(parsed->to_string(), text);
}

// UINT64_MAX is the largest accepted component; the refused table has the same number plus one.
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerAccepts,
    testing::Values(GoodVersion{"4.0.0", {4, 0, 0, "", ""}},
                    GoodVersion{"0.0.0", {0, 0, 0, "", ""}},
                    GoodVersion{"1.2.3-alpha.1+build.5", {1, 2, 3, "alpha.1", "build.5"}},
                    GoodVersion{"10.20.30-rc-1", {10, 20, 30, "rc-1", ""}},
                    GoodVersion{"1.0.0-0a.0", {1, 0, 0, "0a.0", ""}},
                    // Build metadata may have leading zeros; pre-release numbers may not.
                    GoodVersion{"1.0.0+001", {1, 0, 0, "", "001"}},
                    GoodVersion{"18446744073709551615.0.0", {UINT64_MAX, 0, 0, "", ""}}));

class SemVerRefuses : public testing::TestWithParam<std::string> {};

TEST_P(SemVerRefuses, GivesAnError) {
  const auto parsed = SemVer::parse(GetParam());
  // The streamed message, including parsed->to_string(), is built only when the assertion fails,
  // that is when parsing succeeded.
  ASSERT_FALSE(parsed.has_value()) << GetParam() << " parsed as " << parsed->to_string();
  EXPECT_FALSE(parsed.error().empty());
}

// Refused: leading zeros in numeric parts or numeric pre-release identifiers, fewer or more than
// three parts, empty parts or identifiers, a second '+', characters other than letters, digits and
// hyphens, a prefix, surrounding spaces, a sign, and a component past UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(Table, SemVerRefuses,
                         testing::Values("", "01.0.0", "1.01.0", "1.0.01", "1.0", "1.0.0.0",
                                         "a.b.c", "1..0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                                         "1.0.0+", "1.0.0+a+b", "1.0.0-a_b", "v1.0.0", " 1.0.0",
                                         "1.0.0 ", "-1.0.0", "18446744073709551616.0.0"));

TEST(SemVer, ToStringOmitsEmptyParts) {
  EXPECT_EQ((SemVer{1, 2, 3, "", ""}).to_string(), "1.2.3");
  EXPECT_EQ((SemVer{1, 2, 3, "", "b"}).to_string(), "1.2.3+b");
  EXPECT_EQ((SemVer{1, 2, 3, "rc.1", ""}).to_string(), "1.2.3-rc.1");
}

struct Ordered {
  std::string low;
  std::string high;
};

// gtest calls PrintTo to show a parameter in failure messages, e.g. "1.0.0-rc.1 < 1.0.0".
void PrintTo(const Ordered& c, std::ostream* os) {
  *os << c.low << " < " << c.high;
}

class SemVerPrecedence : public testing::TestWithParam<Ordered> {};

TEST_P(SemVerPrecedence, RanksLowBelowHigh) {
  const auto low = SemVer::parse(GetParam().low), high = SemVer::parse(GetParam().high);
  ASSERT_TRUE(low && high);
  // compare_versions must return exactly -1, 0 or 1, not just any negative or positive value.
  EXPECT_EQ(compare_versions(*low, *high), -1);
  EXPECT_EQ(compare_versions(*high, *low), 1);
  EXPECT_EQ(compare_versions(*low, *low), 0);
}

// The twenty-digit identifiers exceed UINT64_MAX yet must still compare numerically, so comparison
// cannot rest on converting them to 64-bit numbers.
INSTANTIATE_TEST_SUITE_P(Table, SemVerPrecedence,
                         testing::Values(
                             // Parts are numbers, not texts; major before minor before patch.
                             Ordered{"2.0.0", "10.0.0"}, Ordered{"1.9.9", "2.0.0"},
                             Ordered{"1.2.9", "1.10.0"}, Ordered{"1.0.0", "1.0.1"},
                             // A pre-release ranks below its release, and above the version before.
                             Ordered{"1.0.0-rc.1", "1.0.0"}, Ordered{"0.9.9", "1.0.0-alpha"},
                             // Numeric identifiers compare as numbers, whatever their length;
                             // they rank below alphanumeric ones.
                             Ordered{"1.0.0-beta.2", "1.0.0-beta.11"},
                             Ordered{"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
                             Ordered{"1.0.0-999", "1.0.0-a"}, Ordered{"1.0.0-1", "1.0.0-1a"},
                             // Alphanumeric ones compare by ASCII; a longer list ranks above its
                             // prefix; only dots separate identifiers.
                             Ordered{"1.0.0-Beta", "1.0.0-alpha"},
                             Ordered{"1.0.0-alpha", "1.0.0-alpha.0"},
                             Ordered{"1.0.0-alpha.1", "1.0.0-alpha-1"}));

// Versions differing only after '+' compare equal, with or without a pre-release.
TEST(SemVer, BuildMetadataDoesNotChangePrecedence) {
  const auto plain = SemVer::parse("4.0.0"), built = SemVer::parse("4.0.0+build.7"),
             other = SemVer::parse("4.0.0+zzz");
  ASSERT_TRUE(plain && built && other);
  EXPECT_EQ(compare_versions(*plain, *built), 0);
  EXPECT_EQ(compare_versions(*built, *other), 0);
  const auto pre = SemVer::parse("4.0.0-rc.1+b"), pre_other = SemVer::parse("4.0.0-rc.1+c");
  ASSERT_TRUE(pre && pre_other);
  EXPECT_EQ(compare_versions(*pre, *pre_other), 0);
}

// Only plain decimal digits within uint64_t are accepted; "0" is the one number that may start
// with zero, and "18446744073709551616" is UINT64_MAX + 1.
TEST(SemVer, ParseNumberRefusesLeadingZerosSignsAndOverflow) {
  EXPECT_EQ(parse_number("0"), 0u);
  EXPECT_EQ(parse_number("1420"), 1420u);
  EXPECT_EQ(parse_number("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "01", "00", "+1", "-1", "1a", " 1", "18446744073709551616"}) {
    EXPECT_EQ(parse_number(bad), std::nullopt) << '"' << bad << '"';
  }
}

// printed is the expected to_string output, which differs from text when the path was empty.
struct GoodUrl {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::string printed;
};

class UrlAccepts : public testing::TestWithParam<GoodUrl> {};

TEST_P(UrlAccepts, SplitsIntoParts) {
  const GoodUrl& c = GetParam();
  const auto url = Url::parse(c.text);
  ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->to_string(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlAccepts,
    testing::Values(
        GoodUrl{"http://localhost:1420/", "http", "localhost", 1420, "/", "http://localhost:1420/"},
        GoodUrl{"https://h/x", "https", "h", std::nullopt, "/x", "https://h/x"},
        GoodUrl{"https://updates.example.org/updates/latest.json", "https", "updates.example.org",
                std::nullopt, "/updates/latest.json",
                "https://updates.example.org/updates/latest.json"},
        // No path means the root.
        GoodUrl{"ws://localhost:1420", "ws", "localhost", 1420, "/", "ws://localhost:1420/"},
        GoodUrl{"http://h:65535/a/b", "http", "h", 65535, "/a/b", "http://h:65535/a/b"}));

class UrlRefuses : public testing::TestWithParam<std::string> {};

TEST_P(UrlRefuses, GivesAnError) {
  const auto url = Url::parse(GetParam());
  ASSERT_FALSE(url.has_value()) << GetParam() << " parsed as " << url->to_string();
  EXPECT_FALSE(url.error().empty());
}

// Refused: no scheme, an empty scheme or host, an empty, non-numeric or negative port, and ports
// past 65535 such as 65536 and 99999.
INSTANTIATE_TEST_SUITE_P(Table, UrlRefuses,
                         testing::Values("", "noscheme", "://h/", "http://", "http://:80/",
                                         "http://h:99999/", "http://h:65536/", "http://h:/",
                                         "http://h:x/", "http://h:-1/"));

}  // namespace
}  // namespace velmar::app_config
