// Many page requests at once must not queue behind each other: 64
// backend_request invocations through the dispatcher against a backend that
// answers each after 50 ms. The backend here is a small one of the benchmark's
// own that answers all 64 at once from one polling thread, so that the figure
// measures the shell, not the backend.
// The two sides alternate (which goes first too) over several rounds; prints
// each one's median total over 50 ms (ideal: about 1) and the ratio of the
// dispatcher's median to the direct one's, with the min/max of the per-round
// ratios.
//
//   velmar_bench_dispatch [rounds]   (default 9)
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alternating.h"
#include "backend/backend_state.h"
#include "commands/dispatcher.h"
#include "fixture_server.h"
#include "support/fake_app.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 64;
constexpr auto kDelay = std::chrono::milliseconds(50);
constexpr std::string_view kToken = "bench-token";
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";

bool has_whole_request(const std::string& received) {
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  const auto header = received.find("\r\nContent-Length: ");
  if (header != std::string::npos && header < end) {
    length = std::strtoul(received.c_str() + header + 18, nullptr, 10);
  }
  return received.size() >= end + 4 + length;
}

// Answers each request kDelay after it has arrived, then closes. One thread
// polls every connection, so any number are answered at once and no thread is
// started per request: the figure is the shell's, not this server's.
class DelayedServer {
 public:
  DelayedServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 256) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("delayed server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  DelayedServer(const DelayedServer&) = delete;
  DelayedServer& operator=(const DelayedServer&) = delete;
  ~DelayedServer() {
    stop_ = true;
    thread_.join();
    for (const auto& connection : connections_) ::close(connection.fd);
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    int fd;
    std::string received;
    std::optional<Clock::time_point> answer_at;  // set once the whole request is in
  };

  void serve() {
    std::vector<pollfd> polled;
    while (!stop_) {
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(20);
      polled.assign(1, pollfd{listen_fd_, POLLIN, 0});
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->answer_at && *it->answer_at <= now) {
          velmar::testing::write_all_bytes(it->fd, kReply);
          ::close(it->fd);
          it = connections_.erase(it);
          continue;
        }
        if (it->answer_at) {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*it->answer_at - now));
        }
        polled.push_back(pollfd{it->fd, static_cast<short>(it->answer_at ? 0 : POLLIN), 0});
        ++it;
      }
      if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) <= 0) continue;
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        auto& connection = connections_[i - 1];
        char buffer[4096];
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) connection.received.append(buffer, static_cast<std::size_t>(n));
        if (has_whole_request(connection.received)) connection.answer_at = Clock::now() + kDelay;
      }
      if (polled[0].revents & POLLIN) {
        int fd;
        while ((fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
          connections_.push_back(Connection{fd, {}, std::nullopt});
        }
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;  // the serving thread's only
  std::thread thread_;
};

// The reference: the same 64 requests made directly from one thread, which
// connects, writes the request the relay would write and reads each answer to
// the end, all at once through poll.
double direct_round(std::uint16_t port) {
  const std::string request = fmt::format(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      port, kToken);
  const auto start = Clock::now();
  std::vector<pollfd> open;
  std::vector<std::size_t> received;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !velmar::testing::write_all_bytes(fd, request)) {
      std::fprintf(stderr, "direct: cannot send a request\n");
      std::exit(1);
    }
    open.push_back(pollfd{fd, POLLIN, 0});
    received.push_back(0);
  }
  int failed = 0;
  for (std::size_t left = open.size(); left > 0;) {
    if (::poll(open.data(), open.size(), 10'000) <= 0) {
      std::fprintf(stderr, "direct: no answer within 10 s\n");
      std::exit(1);
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(open[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received[i] += static_cast<std::size_t>(n);
        continue;
      }
      if (received[i] != kReply.size()) ++failed;
      ::close(open[i].fd);
      open[i].fd = -1;  // poll skips it from now on
      --left;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) std::fprintf(stderr, "direct: %d requests failed\n", failed);
  return seconds;
}

double dispatch_round(velmar::platform::AppHandle& app) {
  using namespace velmar;
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    platform::InvokeRequest request;
    request.command = "backend_request";
    request.args = nlohmann::json::parse(R"({"method":"GET","path":"/health"})");
    platform::InvokeResponder responder([&](bool ok, std::string) {
      std::lock_guard lock(mutex);
      ++answered;
      if (!ok) ++failed;
      done.notify_one();
    });
    commands::dispatch_app_command(app, request, responder);
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered == kRequests; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) std::fprintf(stderr, "dispatch: %d requests failed\n", failed);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar;
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 9);
  DelayedServer server;

  testing::FakeAppHandle app;
  auto state = std::make_shared<backend::BackendState>();
  state->info = backend::BackendInfo{"127.0.0.1", server.port(), std::string(kToken), {}};
  app.manage(state);

  const double delay = std::chrono::duration<double>(kDelay).count();
  const auto runs = bench::alternate(
      rounds, [&] { return dispatch_round(app); }, [&] { return direct_round(server.port()); });
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d: %d requests through the dispatcher in %.1f ms, directly in %.1f ms\n",
                round, kRequests, runs.side[round] * 1000, runs.reference[round] * 1000);
  }
  std::printf("median total/50ms: dispatcher %.2f, direct %.2f (%d rounds, sides alternating)\n",
              runs.side_median() / delay, runs.reference_median() / delay, rounds);
  std::printf("ratio dispatcher/direct (medians): %.2fx; per round min %.2fx, max %.2fx\n",
              runs.ratio(), runs.min_ratio(), runs.max_ratio());
  return 0;
}
