// Many page requests at once must not queue behind each other: 64
// backend_request invocations through the dispatcher against a backend that
// answers each after 50 ms. The backend here is a small one of the benchmark's
// own that serves every connection on a thread of its own, so that it can
// answer all 64 at once and the figure measures the shell, not the backend.
// Prints total time / 50 ms (ideal: about 1) for the dispatcher and, as the
// reference, for 64 threads making the same requests directly.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Reads each request, waits kDelay, answers and closes; every connection has
// its own thread, so any number are answered at once.
class DelayedServer {
 public:
  DelayedServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  DelayedServer(const DelayedServer&) = delete;
  DelayedServer& operator=(const DelayedServer&) = delete;
  ~DelayedServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([fd] {
        velmar::testing::read_http_request(fd);
        std::this_thread::sleep_for(kDelay);
        velmar::testing::write_all_bytes(fd, kReply);
        ::close(fd);
      });
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, until it is joined
};

// The reference: 64 threads, each connecting, writing the request the relay
// would write, and reading the answer to the end.
double direct_round(std::uint16_t port) {
  const std::string request = fmt::format(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      port, kToken);
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      std::size_t received = 0;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          velmar::testing::write_all_bytes(fd, request)) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += n;
      }
      ::close(fd);
      if (received != kReply.size()) ++failed;
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) std::fprintf(stderr, "direct: %d requests failed\n", failed.load());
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  DelayedServer server;

  testing::FakeAppHandle app;
  auto state = std::make_shared<backend::BackendState>();
  state->info = backend::BackendInfo{"127.0.0.1", server.port(), std::string(kToken), {}};
  app.manage(state);

  const double delay = std::chrono::duration<double>(kDelay).count();
  double best_dispatch = 1e9;
  double best_direct = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Alternating keeps drift in the machine's load from favouring either.
    const double dispatched = dispatch_round(app);
    const double direct = direct_round(server.port());
    best_dispatch = std::min(best_dispatch, dispatched);
    best_direct = std::min(best_direct, direct);
    std::printf("round %d: %d requests through the dispatcher in %.1f ms, directly in %.1f ms\n",
                round, kRequests, dispatched * 1000, direct * 1000);
  }
  std::printf("ratio direct total/50ms (best of %d): %.2f\n", rounds, best_direct / delay);
  std::printf("ratio total/50ms (best of %d): %.2f\n", rounds, best_dispatch / delay);
  return 0;
}
