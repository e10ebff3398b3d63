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
  return 0;
}
