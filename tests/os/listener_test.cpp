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
#include <optional>
#include <span>
#include <string>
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
  for (const auto& c : cases)
    EXPECT_EQ(listener_owned_by(SocketAddress::loopback_v4(c.port), c.pid), c.owned) << c.name;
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
    owned = listener_owned_by(SocketAddress::loopback_v4(*port), wrapper->pid());
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(owned);
  // The listener first: killing the wrapper alone would leave it behind.
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", wrapper->pid()));
  for (pid_t child = 0; children >> child;) kill(child, SIGKILL);
  (void)wrapper->terminate();
  (void)wrapper->wait();
}

// A child listening on `host` (an IPv4 or IPv6 literal) and `port` until it is killed.
class ListeningChild {
 public:
  ListeningChild(const std::string& host, std::uint16_t port) {
    SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c", fmt::format("import socket, sys, time\n"
                                      "s = socket.socket(socket.AF_INET6 if ':' in '{0}' else "
                                      "socket.AF_INET)\n"
                                      "s.bind(('{0}', {1}))\n"
                                      "s.listen()\n"
                                      "print('up', flush=True)\n"
                                      "time.sleep(30)",
                                      host, port)};
    options.pipe_output = true;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return;
    child_.emplace(std::move(*child));
    // Listening once it says so. The pipe stays open: the line may come in
    // two writes, and a closed pipe would end the child at the second.
    out_ = child_->take_stdout();
    std::array<char, 3> up{};
    EXPECT_TRUE(out_ && out_->read(std::span<char>(up)).value_or(0) > 0);
  }
  ~ListeningChild() {
    if (!child_) return;
    (void)child_->terminate();
    (void)child_->wait();
  }
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::optional<ChildProcess> child_;
  std::unique_ptr<InputPipe> out_;
};

SocketAddress at(const std::string& text) {
  return SocketAddress::parse(text).value();
}

// The kernel's tables are read while other processes open and close sockets,
// which can hide a line from one reading; a listener that is there shows in
// one of a few.
bool owned_within_a_few_readings(const SocketAddress& address, std::uint32_t pid) {
  for (int reading = 0; reading < 20; ++reading) {
    if (listener_owned_by(address, pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Only the listener that would take the connection counts: another process on
// 127.0.0.1 while the one asked about listens on [::1] of the same port.
TEST(PortListener, OnlyTheListenerOfTheExactAddressCounts) {
  const LocalSocket stranger(true);  // this process, on 127.0.0.1
  const std::uint16_t port = stranger.port;
  const ListeningChild engine("::1", port);
  const auto v4 = at(fmt::format("127.0.0.1:{}", port));
  const auto v6 = at(fmt::format("[::1]:{}", port));
  EXPECT_FALSE(listener_owned_by(v4, engine.pid()));
  EXPECT_TRUE(owned_within_a_few_readings(v6, engine.pid()));
  EXPECT_TRUE(owned_within_a_few_readings(v4, current_pid()));
  EXPECT_FALSE(listener_owned_by(at(fmt::format("127.0.0.2:{}", port)), engine.pid()));
}

// A wildcard listener takes what no exact one does, for IPv4 the IPv6
// wildcard too.
TEST(PortListener, WildcardListenerCountsWithoutAnExactOne) {
  for (const char* wildcard : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(wildcard);
    const auto port = find_free_loopback_port();
    ASSERT_TRUE(port.has_value());
    const ListeningChild engine(wildcard, *port);
    EXPECT_TRUE(owned_within_a_few_readings(at(fmt::format("127.0.0.1:{}", *port)), engine.pid()));
    if (std::string(wildcard) == "::") {
      EXPECT_TRUE(owned_within_a_few_readings(at(fmt::format("[::1]:{}", *port)), engine.pid()));
    } else {
      EXPECT_FALSE(listener_owned_by(at(fmt::format("[::1]:{}", *port)), engine.pid()));
    }
  }
}

}  // namespace
}  // namespace velmar::platform::os
