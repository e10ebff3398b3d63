#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A server socket on 127.0.0.1 at a free port that answers one request at a
// time when asked; a connection never taken is refused once it goes.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
      throw std::runtime_error("loopback server");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  // Takes one connection, reads its whole request, sends `response` and
  // closes it; the request, or nothing once stopped.
  std::string answer_one(std::string_view response) {
    std::string request;
    const int client = take_request(request);
    if (client < 0) return {};
    (void)!::write(client, response.data(), response.size());
    ::close(client);
    return request;
  }

  // Takes one connection and reads its whole request into `request`; the
  // connection, still open, for the caller to answer and close, or -1 once stopped.
  int take_request(std::string& request) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) read_http_request(client, request);
    return client;
  }

  // Ends a wait in answer_one on another thread.
  void stop() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmar::testing
