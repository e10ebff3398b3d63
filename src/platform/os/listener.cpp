#include "platform/os/listener.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmar::platform::os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";

// Inodes of the sockets listening on `port` in one of the kernel's TCP tables
// ("sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode").
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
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
    if (state != kListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port == port && inode != "0") out.insert("socket:[" + inode + "]");
  }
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

bool holds_any(std::uint32_t pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && sockets.contains(target.native())) return true;
  }
  return false;
}

}  // namespace

bool port_listener_owned_by(std::uint16_t port, std::uint32_t pid) {
  std::set<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  if (sockets.empty()) return false;
  for (const std::uint32_t member : process_tree(pid)) {
    if (holds_any(member, sockets)) return true;
  }
  return false;
}

}  // namespace velmar::platform::os
