// A raw TCP server on 127.0.0.1 for relay tests and benchmarks: it accepts
// connections on a thread, records each request and answers with canned bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmar::testing {

class FixtureServer {
 public:
  // `reply` is written after the request has been read, then the connection
  // is closed; without a reply, or after it when `hold` is set, the server
  // stays silent until the client leaves.
  explicit FixtureServer(std::optional<std::string> reply, bool hold = false);
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;
  ~FixtureServer();

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  std::optional<std::string> reply_;
  bool hold_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Reads one request (head, then as many body bytes as its Content-Length says).
std::string read_http_request(int fd);

// Writes every byte; false when the peer is gone.
bool write_all_bytes(int fd, const std::string& bytes);

}  // namespace velmar::testing
