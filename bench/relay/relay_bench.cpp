// What the relay costs over the bare minimum: one `proxy_backend_request`
// against connecting, writing the same request bytes, reading the answer to
// the end and closing, by hand, to the same loopback server. Also one
// `backend_request` through the dispatcher, whose job runs on the blocking
// pool and whose answer comes back to the calling thread: what the hand-offs
// between threads add. The three take turns going first; prints the median of
// each and the ratios of the medians, with the min and max of the same ratios
// over blocks of consecutive rounds. Then the owner check alone: the same
// exchange through the shell's socket calls with and without asking the kernel
// whose socket took the connection, alternated.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alternating.h"
#include "backend/backend_state.h"
#include "backend/relay.h"
#include "commands/dispatcher.h"
#include "fixture_server.h"
#include "platform/os/net.h"
#include "platform/os/socket_diag.h"
#include "support/fake_app.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kBody = R"({"title":"weekly sync","limit":50})";
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n" +
    std::string(R"({"ok":true,"items":[1,2,3],"next":null})") + "\n";

std::string request_bytes(std::uint16_t port) {
  return fmt::format(
      "POST /sessions/search HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, kToken, kBody.size(), kBody);
}

// The reference: a blocking socket, no time-outs, no parsing.
std::size_t bare_round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  velmar::testing::write_all_bytes(fd, request);
  std::size_t received = 0;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return received;
}

template <class F>
double time_us(F&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The relay's exchange by the shell's own socket calls, with or without the
// owner check before the write.
double exchange_us(std::uint16_t port, const std::string& request, bool check_owner) {
  namespace os = velmar::platform::os;
  return time_us([&] {
    auto stream = os::tcp_connect(os::SocketAddress::loopback_v4(port), std::chrono::seconds(5));
    if (!stream) std::exit(1);
    if (check_owner) {
      const auto owner = os::peer_owner_uid(*stream);
      if (!owner || *owner != os::current_uid()) {
        std::fprintf(stderr, "owner check failed\n");
        std::exit(1);
      }
    }
    if (!stream->write_all(request, std::chrono::seconds(10))) std::exit(1);
    const auto answer = stream->read_to_end(std::chrono::seconds(60));
    if (!answer || answer->size() != kReply.size()) std::exit(1);
  });
}

// One backend_request through the dispatcher, waited for on this thread as
// the main loop would be woken for it.
void dispatched_request(velmar::platform::AppHandle& app) {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool ok = false;
  velmar::platform::InvokeRequest request;
  request.command = "backend_request";
  request.args = {{"method", "POST"}, {"path", "/sessions/search"}, {"body", kBody}};
  velmar::platform::InvokeResponder responder([&](bool resolved, std::string) {
    std::lock_guard lock(mutex);
    done = true;
    ok = resolved;
    answered.notify_one();
  });
  velmar::commands::dispatch_app_command(app, request, responder);
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return done; });
  if (!ok) {
    std::fprintf(stderr, "dispatched request failed\n");
    std::exit(1);
  }
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  velmar::testing::FixtureServer server(kReply);
  velmar::backend::BackendInfo info;
  info.host = "127.0.0.1";
  info.port = server.port();
  info.token = std::string(kToken);
  const std::string request = request_bytes(server.port());
  velmar::testing::FakeAppHandle app;
  auto state = std::make_shared<velmar::backend::BackendState>();
  state->info = info;
  app.manage(state);

  std::vector<double> relay, bare, dispatched;
  relay.reserve(rounds);
  bare.reserve(rounds);
  dispatched.reserve(rounds);
  for (int i = -50; i < rounds; ++i) {  // the first 50 rounds warm up
    // The three take turns going first, so that drift in the machine's load
    // (or what one leaves warm for the next) favours none of them.
    double r = 0, b = 0, d = 0;
    const std::array<std::function<void()>, 3> sides = {
        [&] {
          r = time_us([&] {
            const auto answer =
                velmar::backend::proxy_backend_request("POST", "/sessions/search", kBody, info);
            if (!answer || answer->status != 200) {
              std::fprintf(stderr, "relay failed: %s\n",
                           answer ? "wrong status" : answer.error().c_str());
              std::exit(1);
            }
          });
        },
        [&] {
          b = time_us([&] {
            if (bare_round_trip(server.port(), request) != kReply.size()) {
              std::fprintf(stderr, "bare round trip got a short answer\n");
              std::exit(1);
            }
          });
        },
        [&] { d = time_us([&] { dispatched_request(app); }); }};
    const int first = ((i % 3) + 3) % 3;
    for (int k = 0; k < 3; ++k) sides[(first + k) % 3]();
    if (i >= 0) {
      relay.push_back(r);
      bare.push_back(b);
      dispatched.push_back(d);
    }
  }
  const double relay_median = median_us(relay);
  const double bare_median = median_us(bare);
  std::printf("rounds: %d\n", rounds);
  std::printf("median proxy_backend_request: %.1f us\n", relay_median);
  std::printf("median bare socket round trip: %.1f us\n", bare_median);
  const double dispatched_median = median_us(dispatched);
  std::printf("median backend_request through the dispatcher: %.1f us\n", dispatched_median);
  // The spread: the same ratios over blocks of consecutive rounds.
  const auto spread = [&](const std::vector<double>& side) {
    constexpr std::size_t kBlock = 100;
    double low = 1e300;
    double high = 0;
    for (std::size_t at = 0; at + kBlock <= side.size(); at += kBlock) {
      const auto block = [&](const std::vector<double>& v) {
        return median_us(std::vector<double>(v.begin() + at, v.begin() + at + kBlock));
      };
      const double ratio = block(side) / block(bare);
      low = std::min(low, ratio);
      high = std::max(high, ratio);
    }
    return std::pair(low, high);
  };
  const auto [relay_low, relay_high] = spread(relay);
  const auto [dispatched_low, dispatched_high] = spread(dispatched);
  std::printf("ratio relay/bare: %.2f (blocks of 100 rounds: min %.2f, max %.2f)\n",
              relay_median / bare_median, relay_low, relay_high);
  std::printf("ratio dispatched/bare: %.2f (blocks of 100 rounds: min %.2f, max %.2f)\n",
              dispatched_median / bare_median, dispatched_low, dispatched_high);

  const auto owner = velmar::bench::alternate(
      rounds, [&] { return exchange_us(server.port(), request, true); },
      [&] { return exchange_us(server.port(), request, false); });
  std::printf("median exchange with the owner check: %.1f us, without: %.1f us (%+.1f us)\n",
              owner.side_median(), owner.reference_median(),
              owner.side_median() - owner.reference_median());
  // Single pairs of ~100 us exchanges are mostly scheduling noise: the spread
  // is taken over blocks of 100 rounds, as above.
  double owner_low = 1e300;
  double owner_high = 0;
  for (std::size_t at = 0; at + 100 <= owner.side.size(); at += 100) {
    const auto block = [&](const std::vector<double>& v) {
      return median_us(std::vector<double>(v.begin() + at, v.begin() + at + 100));
    };
    const double ratio = block(owner.side) / block(owner.reference);
    owner_low = std::min(owner_low, ratio);
    owner_high = std::max(owner_high, ratio);
  }
  std::printf("ratio checked/unchecked: %.3f (blocks of 100 rounds: min %.3f, max %.3f)\n",
              owner.ratio(), owner_low, owner_high);
  return 0;
}
