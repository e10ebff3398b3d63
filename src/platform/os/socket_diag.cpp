#include "platform/os/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/os/fd.h"

namespace velmar::platform::os {
namespace {

constexpr std::uint32_t kSequence = 1;
constexpr std::size_t kReceiveBytes = 64 * 1024;

std::unexpected<Error> malformed() {
  return std::unexpected(
      Error::with_text(EPROTO, "read socket diagnostics", "the kernel's reply is malformed"));
}

SocketAddress from_diag(std::uint8_t family, const std::uint32_t (&ip)[4], std::uint16_t port_be) {
  SocketAddress address;
  address.ipv6 = family == AF_INET6;
  std::memcpy(address.ip.data(), ip, address.ipv6 ? 16 : 4);
  address.port = ntohs(port_be);
  return address;
}

void to_diag(const SocketAddress& address, std::uint32_t (&ip)[4], std::uint16_t& port_be) {
  std::memcpy(ip, address.ip.data(), address.ipv6 ? 16 : 4);
  port_be = htons(address.port);
}

// Sends one request and collects the entries of its answer: one datagram for
// an exact lookup, datagrams up to the end marker for a dump.
Result<std::vector<TcpSocketEntry>> ask(inet_diag_req_v2 request, bool dump) {
  constexpr std::string_view kStep = "query socket diagnostics";
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.is_open()) return std::unexpected(Error::last(kStep));
  // The kernel answers at once; the limit only guards against a reply that never comes.
  const timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } message{};
  message.head.nlmsg_len = sizeof message;
  message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.head.nlmsg_seq = kSequence;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd.get(), &message, sizeof message, 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof message)) break;
    if (sent < 0 && errno == EINTR) continue;
    return std::unexpected(Error::last(kStep));
  }

  std::vector<TcpSocketEntry> entries;
  std::vector<std::uint8_t> buffer(kReceiveBytes);
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last(kStep));
    }
    // Only the kernel speaks for the kernel.
    if (sender.nl_pid != 0) continue;
    bool done = false;
    auto part = parse_diag_replies(std::span(buffer.data(), static_cast<std::size_t>(n)), done);
    if (!part) return std::unexpected(part.error());
    entries.insert(entries.end(), part->begin(), part->end());
    if (done || !dump) return entries;
  }
}

inet_diag_req_v2 request_for(std::uint8_t family, std::uint32_t states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// A connection that has not reached its accepting socket yet is reported as
// the kernel's pending request, and one closed as its time-wait remnant;
// neither carries its owner (both show uid 0).
bool tells_owner(std::uint8_t state) {
  return state != TCP_SYN_RECV && state != TCP_TIME_WAIT && state != TCP_LISTEN;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for: a dual-stack
// socket reports the IPv4 connections it holds that way.
SocketAddress unmapped(SocketAddress address) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!address.ipv6 ||
      !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.ip.begin())) {
    return address;
  }
  SocketAddress v4;
  std::copy_n(address.ip.begin() + 12, 4, v4.ip.begin());
  v4.port = address.port;
  return v4;
}

}  // namespace

Result<std::vector<TcpSocketEntry>> parse_diag_replies(std::span<const std::uint8_t> bytes,
                                                       bool& done) {
  std::vector<TcpSocketEntry> entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    nlmsghdr head;
    if (bytes.size() - at < sizeof head) return malformed();
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.nlmsg_len < sizeof head || head.nlmsg_len > bytes.size() - at) return malformed();
    const auto payload = bytes.subspan(at + NLMSG_HDRLEN, head.nlmsg_len - NLMSG_HDRLEN);
    if (head.nlmsg_type == NLMSG_DONE) {
      done = true;
      return entries;
    }
    if (head.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (payload.size() < sizeof error.error) return malformed();
      std::memcpy(&error.error, payload.data(), sizeof error.error);
      done = true;
      if (error.error == 0) return entries;  // an acknowledgement
      if (error.error > 0 || error.error < -4095) return malformed();
      return std::unexpected(Error(-error.error, "query socket diagnostics"));
    }
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg message;
      if (payload.size() < sizeof message) return malformed();
      std::memcpy(&message, payload.data(), sizeof message);
      if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return malformed();
      entries.push_back(TcpSocketEntry{
          from_diag(message.idiag_family, message.id.idiag_src, message.id.idiag_sport),
          from_diag(message.idiag_family, message.id.idiag_dst, message.id.idiag_dport),
          message.idiag_state, message.idiag_uid, message.idiag_inode});
    }
    // Anything else (a message type this code does not ask for) is passed over.
    const std::size_t step = NLMSG_ALIGN(head.nlmsg_len);
    if (step > bytes.size() - at) break;  // the last message's padding may be left out
    at += step;
  }
  return entries;
}

Result<std::vector<TcpSocketEntry>> tcp_listeners(std::uint16_t port) {
  std::vector<TcpSocketEntry> found;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    auto listening = ask(request_for(family, 1u << TCP_LISTEN), /*dump=*/true);
    if (!listening) return std::unexpected(listening.error());
    for (auto& entry : *listening) {
      if (entry.local.port == port && entry.state == TCP_LISTEN) found.push_back(entry);
    }
  }
  return found;
}

Result<std::uint32_t> peer_owner_uid(const TcpStream& stream) {
  auto local = stream.local_address();
  if (!local) return std::unexpected(local.error());
  auto peer = stream.peer_address();
  if (!peer) return std::unexpected(peer.error());
  // The other end's socket: its own address is our peer, its peer is us.
  inet_diag_req_v2 request = request_for(peer->ipv6 ? AF_INET6 : AF_INET, ~0u);
  to_diag(*peer, request.id.idiag_src, request.id.idiag_sport);
  to_diag(*local, request.id.idiag_dst, request.id.idiag_dport);
  // On loopback the accepting end takes the handshake's last step as the
  // connect returns; until then the kernel shows a pending request.
  constexpr int kTries = 200;
  for (int attempt = 0;; ++attempt) {
    auto entries = ask(request, /*dump=*/false);
    // The kernel answers ENOENT when no socket has that address pair.
    if (!entries && entries.error().code() == ENOENT) entries.emplace();
    if (!entries) return std::unexpected(entries.error());
    const TcpSocketEntry* entry = nullptr;
    for (const auto& candidate : *entries) {
      if (unmapped(candidate.local) == unmapped(*peer) &&
          unmapped(candidate.remote) == unmapped(*local)) {
        entry = &candidate;
      }
    }
    if (entry && tells_owner(entry->state)) return entry->uid;
    const bool pending = entry && entry->state == TCP_SYN_RECV;
    if (!pending || attempt + 1 == kTries) {
      return std::unexpected(Error::with_text(
          ENOENT, "look up the owner of " + peer->to_string(),
          pending ? "the connection was not accepted in time"
                  : "the kernel shows no socket at the other end of the connection"));
    }
    if (attempt < 20) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::uint32_t current_uid() {
  return ::getuid();
}

}  // namespace velmar::platform::os
