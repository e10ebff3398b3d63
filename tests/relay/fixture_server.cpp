/*
 * Runs a loopback TCP server on one background thread that takes connections one at a time, reads
 * one HTTP request from each, stores it under the mutex and writes the canned reply. The
 * constructor binds before starting the thread, so port() is ready once it returns. The destructor
 * sets stop_ and joins; every poll waits at most 20 ms, so the thread soon sees the flag.
 */
#include "fixture_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace velmar::testing {

// Reads until the blank line ends the head, then until the head plus Content-Length bytes have
// arrived, or until the peer closes. For example, a head ending at 40 with "Content-Length: 15"
// gives wanted = 40 + 4 + 15 = 59.
std::string read_http_request(int fd) {
  std::string received;
  std::size_t wanted = std::string::npos;
  char buffer[8192];
  while (wanted == std::string::npos || received.size() < wanted) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    const auto end = received.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      const auto header = received.find("\r\nContent-Length: ");
      // The header counts only if it lies before the blank line, so a match inside the body is
      // ignored.
      if (header != std::string::npos && header < end) {
        // 18 is the length of "\r\nContent-Length: ", so parsing starts at the digits.
        length = std::strtoul(received.c_str() + header + 18, nullptr, 10);
      }
      wanted = end + 4 + length;
    }
  }
  return received;
}

bool write_all_bytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FixtureServer::FixtureServer(std::optional<std::string> reply, bool hold)
    : reply_(std::move(reply)), hold_(hold) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address has port 0, so the kernel picks a free port, and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("fixture server: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The join comes before close, so the thread never polls a closed descriptor.
FixtureServer::~FixtureServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FixtureServer::serve() {
  while (!stop_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The count rises before the request is read, so a client that sends nothing is still counted.
    ++connections_;
    answer(fd);
    ::close(fd);
  }
}

void FixtureServer::answer(int fd) {
  const std::string request = read_http_request(fd);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (reply_) {
    write_all_bytes(fd, *reply_);
    if (!hold_) return;
  }
  // Silent: hold the connection until the client gives up or the test ends.
  char byte;
  while (!stop_) {
    pollfd entry{fd, POLLIN, 0};
    // A recv of zero or less means the client closed or failed; bytes it does send are read and
    // dropped.
    if (::poll(&entry, 1, 20) > 0 && ::recv(fd, &byte, 1, 0) <= 0) return;
  }
}

}  // namespace velmar::testing
