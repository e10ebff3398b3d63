// What comes back over the backend connection: any bytes, answered to a real
// relayed request by a loopback server.
#include "backend/relay.h"
#include "fuzz_target.h"
#include "relay/fixture_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  testing::FixtureServer server{std::string(fuzz::as_text(data, size))};
  const backend::BackendInfo info{"127.0.0.1", server.port(), "fuzz-token", std::nullopt};
  const backend::RelayLimits limits{.connect = std::chrono::milliseconds(2'000),
                                    .write = std::chrono::milliseconds(2'000),
                                    .read = std::chrono::milliseconds(2'000)};
  const auto answer = backend::proxy_backend_request("GET", "/health", std::nullopt, info, limits);
  if (!answer) {
    fuzz::check(answer.error().find("fuzz-token") == std::string::npos,
                "the token never reaches an error text");
    fuzz::check(answer.error().starts_with("malformed backend response: ") ||
                    answer.error().starts_with("backend read failed: "),
                "a bad answer is reported as one");
  }
  // The page's text, made straight from the received bytes, is JSON of the
  // same response.
  const auto text =
      backend::proxy_backend_request_json("GET", "/health", std::nullopt, info, limits);
  fuzz::check(text.has_value() == answer.has_value(), "both ways agree on failing");
  if (text && answer) {
    const auto page = nlohmann::ordered_json::parse(*text, nullptr, false);
    fuzz::check(!page.is_discarded(), "the page's text is JSON");
    fuzz::check(page == backend::to_json(*answer), "the page's text is the response");
  }
  return 0;
}
