// TCP client sockets with time-outs, for the backend relay and the engine's
// readiness probe. Errors are texts "{message} (os error {number})".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmar::platform::os {

// An IP address literal with a port; no name is ever resolved.
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port". Anything else, a host name included, fails
  // with "invalid socket address syntax".
  static std::expected<SocketAddress, std::string> parse(std::string_view text);
  // 127.0.0.1 with the given port.
  static SocketAddress loopback_v4(std::uint16_t port);
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// One connected TCP socket (close-on-exec), closed when destroyed.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Writes every byte. Each wait for the socket to take more lasts at most `timeout`.
  std::expected<void, std::string> write_all(std::string_view bytes,
                                             std::chrono::milliseconds timeout);

  // Reads until the peer closes its side. Each single wait for data lasts at
  // most `timeout`; a time-out fails the whole read.
  std::expected<std::string, std::string> read_to_end(std::chrono::milliseconds timeout);

 private:
  friend std::expected<TcpStream, std::string> tcp_connect(const SocketAddress&,
                                                           std::chrono::milliseconds);
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to `address`, giving up after `timeout`.
std::expected<TcpStream, std::string> tcp_connect(const SocketAddress& address,
                                                  std::chrono::milliseconds timeout);

// A port on 127.0.0.1 that was free a moment ago: bound with port 0, read back, released.
std::expected<std::uint16_t, std::string> find_free_loopback_port();

}  // namespace velmar::platform::os
