// Who listens on a local TCP address: a port chosen and released can be taken
// by any local user before the program it was meant for binds it.
#pragma once

#include <cstdint>

#include "platform/os/net.h"

namespace velmar::platform::os {

// True when the socket that would accept a connection to `address` belongs to
// process `pid` or one of its descendants: the listeners bound to exactly that
// address if there are any (for IPv4 also IPv4-mapped IPv6 ones), else those
// bound to the wildcard of its family (for IPv4 then also the IPv6 wildcard);
// each of them must be held by the process tree. False when no listener would
// accept, when one of them belongs to another process (a listener on [::1]
// says nothing about 127.0.0.1), and when the kernel cannot be asked
// (socket_diag.h).
bool listener_owned_by(const SocketAddress& address, std::uint32_t pid);

}  // namespace velmar::platform::os
