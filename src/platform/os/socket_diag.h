// What the kernel tells about local TCP sockets through its socket
// diagnostics (netlink): the owner of the other end of a connection, and the
// sockets listening on a port. Exact lookups by address, no table to scan.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/os/net.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {

// One socket as the kernel reports it.
struct TcpSocketEntry {
  SocketAddress local;
  SocketAddress remote;    // the wildcard with port 0 for a listener
  std::uint8_t state = 0;  // the kernel's TCP state number (10 = listening)
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // 0 for a connection not yet accepted
};

// The user that owns the socket at the other end of `stream`: the socket the
// kernel handed this connection to, found by its exact address pair. Fails
// when the kernel does not say (no such socket, a connection that has not
// reached the accepting socket yet, the diagnostics unavailable).
Result<std::uint32_t> peer_owner_uid(const TcpStream& stream);

// The sockets listening on `port`, IPv4 and IPv6.
Result<std::vector<TcpSocketEntry>> tcp_listeners(std::uint16_t port);

// The entries in a run of the kernel's diagnostic replies. `done` is set when
// the run ends the answer (its end marker, or an error reply, which fails).
// Replies that are cut short or inconsistent fail (EPROTO).
Result<std::vector<TcpSocketEntry>> parse_diag_replies(std::span<const std::uint8_t> bytes,
                                                       bool& done);

// This process's real user id.
std::uint32_t current_uid();

}  // namespace velmar::platform::os
