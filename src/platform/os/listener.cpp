#include "platform/os/listener.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmar::platform::os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";

struct Listener {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::string socket;  // the descriptor link's target, "socket:[inode]"
};

// "0100007F" or 32 hex digits: 32-bit words in the kernel's own byte order.
std::optional<std::array<std::uint8_t, 16>> parse_table_ip(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> ip{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    const auto digits = hex.substr(word * 8, 8);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    std::memcpy(ip.data() + word * 4, &value, sizeof value);
  }
  return ip;
}

// The sockets listening on `port` in one of the kernel's TCP tables
// ("sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode").
void read_listeners(const char* table, bool ipv6, std::uint16_t port, std::vector<Listener>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListenState || inode == "0") continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_hex = std::string_view(local).substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
    if (ec != std::errc() || local_port != port) continue;
    const auto ip = parse_table_ip(std::string_view(local).substr(0, colon));
    if (!ip) continue;
    out.push_back(Listener{ipv6, *ip, "socket:[" + inode + "]"});
  }
}

// The listeners that the kernel would hand a connection to `address`, most
// specific first: the exact address, then the wildcard.
std::set<std::string> accepting_sockets(const SocketAddress& address,
                                        const std::vector<Listener>& listeners) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  std::copy_n(address.ip.begin(), 4, mapped.begin() + 12);
  const std::array<std::uint8_t, 16> any{};
  const auto is_v4 = [](const Listener& l, const std::array<std::uint8_t, 16>& ip) {
    return !l.ipv6 && std::equal(ip.begin(), ip.begin() + 4, l.ip.begin());
  };
  const auto is_v6 = [](const Listener& l, const std::array<std::uint8_t, 16>& ip) {
    return l.ipv6 && l.ip == ip;
  };
  std::vector<std::function<bool(const Listener&)>> tiers;
  if (address.ipv6) {
    tiers = {[&](const Listener& l) { return is_v6(l, address.ip); },
             [&](const Listener& l) { return is_v6(l, any); }};
  } else {
    tiers = {[&](const Listener& l) { return is_v4(l, address.ip); },
             [&](const Listener& l) { return is_v6(l, mapped); },
             [&](const Listener& l) { return is_v4(l, any); },
             [&](const Listener& l) { return is_v6(l, any); }};
  }
  for (const auto& tier : tiers) {
    std::set<std::string> sockets;
    for (const Listener& l : listeners) {
      if (tier(l)) sockets.insert(l.socket);
    }
    if (!sockets.empty()) return sockets;
  }
  return {};
}

// `pid` and every process below it, found through the kernel's child lists.
std::vector<std::uint32_t> process_tree(std::uint32_t pid) {
  std::vector<std::uint32_t> tree{pid};
  std::set<std::uint32_t> seen{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(tree[i]) / "task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream children(it->path() / "children");
      std::uint32_t child = 0;
      while (children >> child) {
        if (seen.insert(child).second) tree.push_back(child);
      }
    }
  }
  return tree;
}

// Removes from `sockets` those that `pid` holds.
void remove_held(std::uint32_t pid, std::set<std::string>& sockets) {
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end && !sockets.empty();
       it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec) sockets.erase(target.native());
  }
}

}  // namespace

bool listener_owned_by(const SocketAddress& address, std::uint32_t pid) {
  std::vector<Listener> listeners;
  read_listeners("/proc/net/tcp", false, address.port, listeners);
  read_listeners("/proc/net/tcp6", true, address.port, listeners);
  std::set<std::string> sockets = accepting_sockets(address, listeners);
  if (sockets.empty()) return false;
  for (const std::uint32_t member : process_tree(pid)) {
    remove_held(member, sockets);
    if (sockets.empty()) return true;
  }
  return false;
}

}  // namespace velmar::platform::os
