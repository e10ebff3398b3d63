// TCP client sockets with time-outs, for the backend relay and the engine's
// readiness probe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/fd.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {

// An IP address literal with a port; no name is ever resolved.
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port". Anything else, a host name included, fails
  // with the text "invalid socket address syntax" (EINVAL).
  static Result<SocketAddress> parse(std::string_view text);
  // 127.0.0.1 with the given port.
  static SocketAddress loopback_v4(std::uint16_t port);
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// One connected TCP socket (close-on-exec), closed when destroyed; move-only
// as its descriptor's holder is.
class TcpStream {
 public:
  TcpStream() = default;

  bool is_open() const { return fd_.is_open(); }
  void close() { fd_.reset(); }

  // This end's address and the other end's.
  Result<SocketAddress> local_address() const;
  Result<SocketAddress> peer_address() const;

  // Writes every byte. Each wait for the socket to take more lasts at most `timeout`.
  Result<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout);

  // Reads until the peer closes its side. Each single wait for data lasts at
  // most `timeout`; a time-out fails the whole read. After each read,
  // `on_read` (when given) sees what has been received and may take bytes
  // from its front (erase them); the rest is the result.
  Result<std::string> read_to_end(std::chrono::milliseconds timeout,
                                  const std::function<void(std::string& received)>& on_read = {});

 private:
  friend Result<TcpStream> tcp_connect(const SocketAddress&, std::chrono::milliseconds);
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Connects to `address`, giving up after `timeout`.
Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

// A port on 127.0.0.1 that was free a moment ago: bound with port 0, read back, released.
Result<std::uint16_t> find_free_loopback_port();

}  // namespace velmar::platform::os
