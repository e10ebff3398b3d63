#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace velmar::testing {

// Reads one HTTP request from `client` into `request`: the head and as much
// body as its Content-Length names, or up to the peer's end.
inline void read_http_request(int client, std::string& request) {
  char buffer[4096];
  while (true) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = request.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      if (request.size() >= head_end + 4 + length) return;
    }
    const auto n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velmar::testing
