/*
 * Decides whether a process and its descendants own the TCP listeners that would accept a
 * connection to an address. `listeners_on` asks the socket diagnostics for every listener on the
 * port and names each by the "socket:[inode]" text that a descriptor link shows.
 * `accepting_sockets` keeps only the most specific group that matches the address. `process_tree`
 * walks the /proc child lists breadth-first, and `remove_held` strikes off each socket found among
 * one process's descriptors. `listener_owned_by` chains these steps and answers true only once
 * every accepting socket has been struck off.
 */
#include "platform/os/listener.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/socket_diag.h"

namespace velmar::platform::os {
namespace {

namespace fs = std::filesystem;

struct Listener {
  bool ipv6 = false;
  // Raw address bytes as the diagnostics report them; for an IPv4 listener only the first four are
  // compared.
  std::array<std::uint8_t, 16> ip{};
  std::string socket;  // the descriptor link's target, "socket:[inode]"
};

// The sockets listening on `port`, as the kernel's socket diagnostics tell.
std::vector<Listener> listeners_on(std::uint16_t port) {
  std::vector<Listener> out;
  auto entries = tcp_listeners(port);
  // When the kernel cannot be asked, the list is empty, so `listener_owned_by` answers false.
  if (!entries) return out;
  for (const TcpSocketEntry& entry : *entries) {
    // Entries without an inode are left out, so they neither have to be held nor can they block
    // the answer.
    if (entry.inode == 0) continue;
    // The same text that `read_symlink` yields for a socket descriptor, so `remove_held` can match
    // it with plain string equality.
    out.push_back(
        Listener{entry.local.ipv6, entry.local.ip, fmt::format("socket:[{}]", entry.inode)});
  }
  return out;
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
  // Groups ordered from most to least specific; the first group with any match decides and the
  // later ones are never tried.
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
    // A set, so a socket reported twice still needs to be found only once.
    if (!sockets.empty()) return sockets;
  }
  return {};
}

// `pid` and every process below it, found through the kernel's child lists.
std::vector<std::uint32_t> process_tree(std::uint32_t pid) {
  // The vector doubles as the work queue: it grows while it is read, so it is indexed rather than
  // iterated, because `push_back` may reallocate; `seen` keeps a pid from being queued twice.
  std::vector<std::uint32_t> tree{pid};
  std::set<std::uint32_t> seen{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(tree[i]) / "task";
    // Each thread keeps its own children file; a process that has gone or cannot be read sets `ec`
    // and is simply passed over.
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream children(it->path() / "children");
      std::uint32_t child = 0;
      // The file holds pids separated by spaces; reading stops at its end.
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
  // Stops as soon as nothing is left to find; a descriptor directory that cannot be opened, such
  // as another user's, leaves the set untouched.
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end && !sockets.empty();
       it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    // Targets that are not sockets, such as file paths, match nothing and erase nothing.
    if (!link_ec) sockets.erase(target.native());
  }
}

}  // namespace

bool listener_owned_by(const SocketAddress& address, std::uint32_t pid) {
  // With two accepting sockets, one held by `pid` and one by an unrelated process, the set never
  // empties and the answer is false.
  std::set<std::string> sockets = accepting_sockets(address, listeners_on(address.port));
  if (sockets.empty()) return false;
  for (const std::uint32_t member : process_tree(pid)) {
    remove_held(member, sockets);
    // True as soon as the last socket is found, without walking the rest of the tree.
    if (sockets.empty()) return true;
  }
  return false;
}

}  // namespace velmar::platform::os
