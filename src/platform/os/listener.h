// Who listens on a local TCP port: a port chosen and released can be taken by
// any local user before the program it was meant for binds it.
#pragma once

#include <cstdint>

namespace velmar::platform::os {

// True when a socket listening on TCP `port` (IPv4 or IPv6, any local
// address) is among the open descriptors of process `pid` or of one of its
// descendants. False when the port has no listener, when the listener belongs
// to another process, and when the tables cannot be read.
bool port_listener_owned_by(std::uint16_t port, std::uint32_t pid);

}  // namespace velmar::platform::os
