// Telling whose listener holds a port, from the kernel's socket tables and
// each process's descriptors.
#include "platform/os/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "platform/os/net.h"
#include "platform/os/process.h"

namespace velmar::platform::os {
namespace {

// A socket of this process on 127.0.0.1 with a port the system picks;
// listening or only bound.
struct LocalSocket {
  explicit LocalSocket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    if (listening) EXPECT_EQ(listen(fd, 4), 0);
  }
  ~LocalSocket() { close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(PortListener, OwnerIsTheProcessHoldingTheListeningSocket) {
  const LocalSocket listening(true);
  const LocalSocket bound_only(false);
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"5"};
  auto other = ChildProcess::spawn(options);
  ASSERT_TRUE(other.has_value()) << other.error();

  const struct {
    const char* name;
    std::uint16_t port;
    std::uint32_t pid;
    bool owned;
  } cases[] = {
      {"our listener, our pid", listening.port, current_pid(), true},
      {"our listener, another process", listening.port, other->pid(), false},
      {"bound but not listening", bound_only.port, current_pid(), false},
      {"a process that is gone", listening.port, 0x7ffffff0u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(port_listener_owned_by(c.port, c.pid), c.owned) << c.name;
  (void)other->terminate();
  (void)other->wait();
}

TEST(PortListener, ListenerOfADescendantCountsForTheProcessAsked) {
  // A wrapper that does not exec: the listener lives one level below it.
  const auto port = find_free_loopback_port();
  ASSERT_TRUE(port.has_value());
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", fmt::format("python3 -c 'import socket, time\n"
                                    "s = socket.socket()\n"
                                    "s.bind((\"127.0.0.1\", {}))\n"
                                    "s.listen()\n"
                                    "time.sleep(10)'; true",
                                    *port)};
  options.pipe_output = false;
  auto wrapper = ChildProcess::spawn(options);
  ASSERT_TRUE(wrapper.has_value()) << wrapper.error();
  bool owned = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    owned = port_listener_owned_by(*port, wrapper->pid());
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(owned);
  // The listener first: killing the wrapper alone would leave it behind.
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", wrapper->pid()));
  for (pid_t child = 0; children >> child;) kill(child, SIGKILL);
  (void)wrapper->terminate();
  (void)wrapper->wait();
}

}  // namespace
}  // namespace velmar::platform::os
