/*
 * Parses and formats socket addresses and implements a non-blocking TCP client. `tcp_connect`
 * opens a close-on-exec, non-blocking socket. `write_all` and `read_to_end` loop over send and
 * recv and fall back to `wait_ready` whenever the socket would block, so the time-out bounds each
 * wait rather than the whole transfer. `to_sockaddr` and `address_of` convert between
 * `SocketAddress` and the kernel's sockaddr structures. Every failure becomes an `Error` carrying
 * errno and a short description of the step through `failed` or `timed_out`.
 */
#include "platform/os/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "common/text.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every parse failure carries this same text, whatever part of the input was wrong.
constexpr std::string_view kBadSyntax = "invalid socket address syntax";

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
std::unexpected<Error> failed(std::string_view attempted) {
  return std::unexpected(Error::last(attempted));
}

// ETIMEDOUT is set here, although no system call returned it.
std::unexpected<Error> timed_out(std::string_view attempted) {
  return std::unexpected(Error(ETIMEDOUT, std::string(attempted)));
}

int poll_ms(milliseconds timeout) {
  // poll takes int milliseconds: negative values become 0 and anything above INT_MAX is capped.
  const auto count = std::clamp<milliseconds::rep>(timeout.count(), 0, INT_MAX);
  return static_cast<int>(count);
}

// Waits until `fd` is ready for `events` or `timeout` has passed. Returns 1
// when ready, 0 on time-out, -1 with errno set on failure.
int wait_ready(int fd, short events, milliseconds timeout) {
  // The deadline is fixed once, so a retry after EINTR waits only for the remainder: with a 1000
  // ms time-out interrupted after 300 ms, the next poll gets about 700.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    // Once the deadline has passed, poll gets 0 and makes one check without waiting.
    const int rc = ::poll(&entry, 1, poll_ms(std::max(left, milliseconds(0))));
    // Only EINTR is retried; other failures return -1 with errno intact for `failed`.
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  // Zeroing also clears the IPv6 flow info, scope id and padding, which the code below never sets.
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    std::memcpy(&v6->sin6_addr, address.ip.data(), 16);
    // The length of the family's own structure, which is what bind and connect expect.
    return sizeof(sockaddr_in6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(address.port);
  std::memcpy(&v4->sin_addr, address.ip.data(), 4);
  return sizeof(sockaddr_in);
}

Result<SocketAddress> address_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  // `peer` chooses between the other end's address and this end's.
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  if (rc != 0) return failed(peer ? "read the peer's address" : "read the socket's address");
  SocketAddress address;
  // Any family other than AF_INET6 is read as IPv4.
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.ipv6 = true;
    std::memcpy(address.ip.data(), &v6->sin6_addr, 16);
    address.port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    // Only four bytes are written; the rest of `ip` keeps the zeros of a fresh `SocketAddress`.
    std::memcpy(address.ip.data(), &v4->sin_addr, 4);
    address.port = ntohs(v4->sin_port);
  }
  return address;
}

}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  const auto fail = [] {
    return std::unexpected(
        Error::with_text(EINVAL, "parse a socket address", std::string(kBadSyntax)));
  };
  // inet_pton stops at a NUL; one inside the text must not cut it short.
  if (text.find('\0') != std::string_view::npos) return fail();
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  // The bracket must be followed at once by ":": "[::1]:8080" gives host "::1" and port "8080",
  // while "[::1]" or "[::1]8080" fails.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.ipv6 = true;
    // Zone indices are not part of the literal syntax accepted here.
    if (host.find('%') != std::string_view::npos) return fail();
  } else {
    // The last colon splits host from port, so an unbracketed "::1:80" splits into "::1" and "80"
    // and is then rejected by the IPv4 parse.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = text::parse_decimal_u16(port);
  if (!number) return fail();
  // A copy because inet_pton needs a NUL-terminated string, which a string_view slice is not.
  const std::string host_text(host);
  // inet_pton returns 1 only on success, writing 4 or 16 bytes into `ip` according to the family.
  if (::inet_pton(address.ipv6 ? AF_INET6 : AF_INET, host_text.c_str(), address.ip.data()) != 1) {
    return fail();
  }
  address.port = *number;
  return address;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
  SocketAddress address;
  address.ip = {127, 0, 0, 1};
  address.port = port;
  return address;
}

// INET6_ADDRSTRLEN fits the longest text of either family.
std::string SocketAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
  // IPv6 gets brackets so the port's colon stays unambiguous, in the same form that `parse`
  // accepts.
  return ipv6 ? fmt::format("[{}]:{}", buffer, port) : fmt::format("{}:{}", buffer, port);
}

Result<SocketAddress> TcpStream::local_address() const {
  return address_of(fd_.get(), false);
}

Result<SocketAddress> TcpStream::peer_address() const {
  return address_of(fd_.get(), true);
}

Result<void> TcpStream::write_all(std::string_view bytes, milliseconds timeout) {
  // A closed or default-constructed stream fails with EBADF before any system call.
  if (!fd_.is_open()) return std::unexpected(Error(EBADF, "send"));
  const int fd = fd_.get();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not a process-ending SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take only part of the bytes; `done` moves on and the rest is sent next time
      // round.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed("send");
    // Each wait may last up to `timeout`, so a peer that keeps taking a few bytes at a time can
    // stretch the whole write well past it.
    const int ready = wait_ready(fd, POLLOUT, timeout);
    if (ready < 0) return failed("wait to send");
    if (ready == 0) return timed_out("send");
  }
  return {};
}

Result<std::string> TcpStream::read_to_end(
    milliseconds timeout, const std::function<void(std::string& received)>& on_read) {
  if (!fd_.is_open()) return std::unexpected(Error(EBADF, "receive"));
  const int fd = fd_.get();
  // Read straight into the answer's own buffer, which doubles when full: a
  // large answer is copied only by the growth, not once more per read.
  constexpr std::size_t kFirstRead = 64 * 1024;
  std::string received;
  received.reserve(kFirstRead);
  for (;;) {
    // More room is reserved once less than 16 KiB is free: after the first 48 KiB or more of a 64
    // KiB buffer fill, capacity doubles to 128 KiB.
    if (received.capacity() - received.size() < kFirstRead / 4) {
      received.reserve(received.capacity() * 2);
    }
    ssize_t n = 0;
    const std::size_t used = received.size();
    const std::size_t room = received.capacity();
    // The string is grown to its full capacity, recv writes after the bytes already held, and the
    // length is cut back to those plus what arrived: with 1000 held and 500 received, the size
    // becomes 1500; after an error it stays at 1000.
    received.resize_and_overwrite(room, [&](char* data, std::size_t) {
      n = ::recv(fd, data + used, room - used, 0);
      return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) {
      // `on_read` may erase bytes from the front, so size and free room are read afresh on the
      // next round.
      if (on_read) on_read(received);
      continue;
    }
    // Zero bytes means the peer closed its side; what remains is the answer.
    if (n == 0) return received;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed("receive");
    const int ready = wait_ready(fd, POLLIN, timeout);
    if (ready < 0) return failed("wait to receive");
    if (ready == 0) return timed_out("receive");
  }
}

// Built first so every failure below names the address.
Result<TcpStream> tcp_connect(const SocketAddress& address, milliseconds timeout) {
  const std::string step = "connect " + address.to_string();
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  // Non-blocking, so connect returns at once and the wait below is bounded by `timeout`.
  UniqueFd fd(
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.is_open()) return failed(step);
  // A connect can succeed at once, for instance on loopback.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    return TcpStream(std::move(fd));
  }
  // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return failed(step);
  // The socket turns writable when the connect has finished, whether it succeeded or failed;
  // SO_ERROR tells which.
  const int ready = wait_ready(fd.get(), POLLOUT, timeout);
  if (ready < 0) return failed(step);
  if (ready == 0) return timed_out(step);
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return failed(step);
  // The connect's own error, such as ECONNREFUSED, becomes the code.
  if (error != 0) return std::unexpected(Error(error, step));
  return TcpStream(std::move(fd));
}

Result<std::uint16_t> find_free_loopback_port() {
  constexpr std::string_view kStep = "find a free loopback port";
  // The socket is released when this function returns, so the port is only known to have been free
  // at that moment.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) return failed(kStep);
  sockaddr_storage storage;
  // Port 0 lets the kernel pick a free port.
  const socklen_t length = to_sockaddr(SocketAddress::loopback_v4(0), storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return failed(kStep);
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  // The kernel's choice is learned only by reading the bound address back.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return failed(kStep);
  }
  return ntohs(bound.sin_port);
}

}  // namespace velmar::platform::os
