// Socket-address literals and the loopback port finder.
#include "platform/os/net.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using velmar::platform::os::SocketAddress;

// A table row: the input text, whether parse must accept it, and the expected to_string form.
struct ParseCase {
  std::string text;
  bool valid;
  std::string canonical;  // to_string() of a valid address
};

// gtest then shows the input text for a failing row.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class SocketAddressTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SocketAddressTest, ParsesOnlyAddressLiterals) {
  const ParseCase& c = GetParam();
  const auto parsed = SocketAddress::parse(c.text);
  if (c.valid) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_string(), c.canonical);
  } else {
    // On this failure, parsed holds a value, so to_string is what gets printed.
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_EQ(parsed.error().text(), "invalid socket address syntax");
  }
}

// The rows that must fail include host names, IPv6 without brackets, a missing port, port 65536, a
// leading zero, a leading space, a zone id and an embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketAddressTest,
    ::testing::Values(ParseCase{"127.0.0.1:8080", true, "127.0.0.1:8080"},
                      ParseCase{"0.0.0.0:0", true, "0.0.0.0:0"},
                      ParseCase{"255.255.255.255:65535", true, "255.255.255.255:65535"},
                      ParseCase{"[::1]:80", true, "[::1]:80"},
                      ParseCase{"[::ffff:127.0.0.1]:80", true, "[::ffff:127.0.0.1]:80"},
                      ParseCase{"localhost:80", false, ""}, ParseCase{"example.com:80", false, ""},
                      ParseCase{"::1:80", false, ""}, ParseCase{"[::1]", false, ""},
                      ParseCase{"[::1]80", false, ""}, ParseCase{"127.0.0.1", false, ""},
                      ParseCase{"127.0.0.1:", false, ""}, ParseCase{"127.0.0.1:65536", false, ""},
                      ParseCase{"127.0.0.1:8o", false, ""}, ParseCase{"127.0.0.1:-1", false, ""},
                      ParseCase{"127.0.0:80", false, ""}, ParseCase{"127.0.0.01:80", false, ""},
                      ParseCase{"127.0.0.256:80", false, ""}, ParseCase{" 127.0.0.1:80", false, ""},
                      ParseCase{"[fe80::1%1]:80", false, ""}, ParseCase{"", false, ""},
                      ParseCase{std::string("127.0.0.1\0x:80", 13), false, ""}));

TEST(FindFreeLoopbackPort, GivesAPortThatCanBeBound) {
  const auto port = velmar::platform::os::find_free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, 0);
  // Nothing listens there: a connection is refused at once.
  const auto stream =
      velmar::platform::os::tcp_connect(SocketAddress::loopback_v4(*port), std::chrono::seconds(5));
  ASSERT_FALSE(stream.has_value());
  // The message matches the strerror text followed by the number, as on Linux, where ECONNREFUSED
  // is 111.
  EXPECT_EQ(stream.error().text(), "Connection refused (os error 111)");
}

}  // namespace
