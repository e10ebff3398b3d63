// The owner of the other end of a local TCP connection, and the parsing of
// the kernel's diagnostic replies.
#include "platform/os/socket_diag.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/os/fd.h"
#include "platform/os/net.h"
#include "support/other_user_listener.h"

namespace velmar::platform::os {
namespace {

using std::chrono::milliseconds;

// A listening socket of this process on `host` ("127.0.0.1" or "::"), port chosen by the system.
struct OwnListener {
  // A dual-stack listener binds [::]. Otherwise it binds 127.0.0.1. In both cases port 0 lets the
  // system pick the port.
  explicit OwnListener(bool dual_stack) {
    if (dual_stack) {
      fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // With IPV6_V6ONLY off, the [::] socket also takes IPv4 connections, so the IPv4 loopback
      // connects in the tests reach it too.
      int off = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      // getsockname reports the port the system chose, and ntohs turns it from network order into
      // the host's order.
      socklen_t size = sizeof address;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
      port = ntohs(address.sin6_port);
    } else {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t size = sizeof address;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
      port = ntohs(address.sin_port);
    }
    // Nothing ever calls accept, so connections wait in a backlog of up to 4.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  // The descriptor closes with the struct, and that close resets any connection still queued.
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(PeerOwner, OwnListenerIsThisUser) {
  for (const bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "dual-stack [::]" : "127.0.0.1");
    const OwnListener listener(dual_stack);
    // Both cases connect to the IPv4 loopback address, so the dual-stack case tests an IPv4 peer
    // found on an IPv6 socket.
    auto stream = tcp_connect(SocketAddress::loopback_v4(listener.port), milliseconds(2000));
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // Not accepted yet: the connection waits in the listener's queue.
    const auto owner = peer_owner_uid(*stream);
    ASSERT_TRUE(owner.has_value()) << owner.error();
    EXPECT_EQ(*owner, current_uid());
  }
}

TEST(PeerOwner, AnotherUsersListenerIsThatUser) {
  // The test skips, with the given reason, when no listener can be run under the other user.
  if (auto why = testing::OtherUserListener::unavailable()) GTEST_SKIP() << *why;
  testing::OtherUserListener other;
  ASSERT_NE(other.port(), 0);
  auto stream = tcp_connect(SocketAddress::loopback_v4(other.port()), milliseconds(2000));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const auto owner = peer_owner_uid(*stream);
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, testing::kOtherUid);
  EXPECT_NE(*owner, current_uid());
  stream->close();
  // Looking up the owner sends nothing over the connection: the other user's listener received
  // zero bytes.
  EXPECT_EQ(other.bytes_received(), std::size_t{0});
}

TEST(PeerOwner, NoSocketAtTheOtherEndFails) {
  std::optional<TcpStream> stream;
  {
    const OwnListener listener(false);
    auto connected = tcp_connect(SocketAddress::loopback_v4(listener.port), milliseconds(2000));
    ASSERT_TRUE(connected.has_value()) << connected.error();
    // The stream is moved out so it outlives the listener's scope.
    stream.emplace(std::move(*connected));
  }  // the listener closes with the connection still queued: it is reset
  // Once the listener has reset the connection there is no socket at the far end, so no owner is
  // found. A default-constructed stream fails too.
  EXPECT_FALSE(peer_owner_uid(*stream).has_value());
  EXPECT_FALSE(peer_owner_uid(TcpStream()).has_value());
}

TEST(TcpListeners, FindsThisProcesssListenerWithItsOwner) {
  const OwnListener listener(false);
  // A lookup by port finds exactly one listener. It carries its local address, this user's uid and
  // a non-zero inode.
  const auto found = tcp_listeners(listener.port);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().local, SocketAddress::loopback_v4(listener.port));
  EXPECT_EQ(found->front().uid, current_uid());
  EXPECT_NE(found->front().inode, 0u);
}

// Kernel replies built by hand: one entry, the end marker, an error, and
// replies cut short or inconsistent.
std::vector<std::uint8_t> message(std::uint16_t type, const void* body, std::size_t size,
                                  std::uint32_t length_delta = 0) {
  // nlmsg_len is the header plus the body, plus length_delta, which wraps as unsigned. With a
  // 4-byte body, NLMSG_LENGTH gives 16 + 4 = 20, and a delta of -8u wraps that to 12, which is
  // shorter than the 16-byte header. The buffer is always NLMSG_SPACE(size) long, whatever the
  // delta.
  nlmsghdr head{};
  head.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size)) + length_delta;
  head.nlmsg_type = type;
  std::vector<std::uint8_t> bytes(NLMSG_SPACE(size));
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, body, size);
  return bytes;
}

std::vector<std::uint8_t> entry_message(std::uint8_t family, std::uint32_t uid) {
  inet_diag_msg entry{};
  entry.idiag_family = family;
  entry.idiag_state = 1;
  // The port and address are stored in network order. The parser has to turn them back into
  // loopback_v4(8080).
  entry.id.idiag_sport = htons(8080);
  // The first 32-bit word of idiag_src holds an IPv4 address.
  entry.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  entry.idiag_uid = uid;
  entry.idiag_inode = 77;
  return message(SOCK_DIAG_BY_FAMILY, &entry, sizeof entry);
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(DiagReplies, ParsesEntriesAndTellsTheEnd) {
  const int zero = 0;
  const nlmsgerr not_found{-ENOENT, {}};
  const auto entry = entry_message(AF_INET, 1000);
  // Each case gives whether parsing succeeds, how many entries come back, and whether the end was
  // seen. "head cut short" keeps 10 bytes, fewer than a header. "length past the end" drops 8
  // bytes, so the stated length runs past the buffer. "entry too short" carries a 4-byte body, and
  // "unknown family" is an AF_UNIX entry.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::size_t entries;
    bool done;
  } cases[] = {
      {"one entry", entry, true, 1, false},
      {"entry then end", joined({entry, message(NLMSG_DONE, &zero, sizeof zero)}), true, 1, true},
      {"no such socket", message(NLMSG_ERROR, &not_found, sizeof not_found), false, 0, true},
      {"an acknowledgement", message(NLMSG_ERROR, &zero, sizeof zero), true, 0, true},
      {"head cut short", std::vector<std::uint8_t>(entry.begin(), entry.begin() + 10), false, 0,
       false},
      {"length past the end", std::vector<std::uint8_t>(entry.begin(), entry.end() - 8), false, 0,
       false},
      {"length below the head", message(SOCK_DIAG_BY_FAMILY, &zero, sizeof zero, -8u), false, 0,
       false},
      {"entry too short", message(SOCK_DIAG_BY_FAMILY, &zero, sizeof zero), false, 0, false},
      {"unknown family", entry_message(AF_UNIX, 0), false, 0, false},
  };
  for (const auto& c : cases) {
    bool done = false;
    const auto parsed = parse_diag_replies(c.bytes, done);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.entries) << c.name;
    }
    // done is checked only for successes and for failures that mark the end. For the other
    // failures its value is left unchecked.
    if (c.ok || c.done) {
      EXPECT_EQ(done, c.done) << c.name;
    }
  }
  bool done = false;
  const auto parsed = parse_diag_replies(entry, done);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->front().local, SocketAddress::loopback_v4(8080));
  EXPECT_EQ(parsed->front().uid, 1000u);
  EXPECT_EQ(parsed->front().inode, 77u);
  // The kernel's negative -ENOENT comes back from the parser as the positive code ENOENT.
  EXPECT_EQ(
      parse_diag_replies(message(NLMSG_ERROR, &not_found, sizeof not_found), done).error().code(),
      ENOENT);
}

}  // namespace
}  // namespace velmar::platform::os
