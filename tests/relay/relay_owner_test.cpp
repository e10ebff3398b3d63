// The relay writes the token only to a listener of this user.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/relay.h"
#include "support/other_user_listener.h"

namespace {

using velmar::backend::BackendInfo;
using velmar::testing::OtherUserListener;

// A backend gone and its port taken by another local user who binds it with
// SO_REUSEADDR: every way the page's requests go fails before a byte is
// written, and says why.
TEST(RelayOwner, AnotherUsersListenerGetsNothing) {
  if (auto why = OtherUserListener::unavailable()) GTEST_SKIP() << *why;
  const std::string expected_prefix = "backend connect failed: 127.0.0.1:";
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    OtherUserListener other;
    ASSERT_NE(other.port(), 0);
    const BackendInfo info{"127.0.0.1", other.port(), "t0ken-of-the-backend", std::nullopt};
    const std::string expected = fmt::format(
        "backend connect failed: 127.0.0.1:{} is held by another user (uid {}), not "
        "by the backend",
        other.port(), velmar::testing::kOtherUid);
    std::string error;
    if (way == 0) {
      error =
          velmar::backend::proxy_backend_request("PUT", "/config/llm/key", R"({"key":"k"})", info)
              .error();
    } else if (way == 1) {
      error =
          velmar::backend::proxy_backend_request_json("GET", "/health", std::nullopt, info).error();
    } else {
      struct : velmar::backend::BodyPieces {
        void begin(std::uint16_t) override {}
        void piece(std::string_view) override {}
      } pieces;
      error = velmar::backend::proxy_backend_request_for_page("GET", "/health", std::nullopt, info,
                                                              1, pieces)
                  .error();
    }
    EXPECT_EQ(error, expected);
    EXPECT_EQ(other.bytes_received(), std::size_t{0});
  }
}

}  // namespace
