// The kernel's socket-diagnostic replies, as the relay and the engine's
// listener check read them.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <span>

#include "fuzz_target.h"
#include "platform/os/socket_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  bool done = false;
  const auto entries = platform::os::parse_diag_replies(std::span(data, size), done);
  if (entries) {
    // Each entry comes from a whole message of its own.
    fuzz::check(entries->size() * (NLMSG_HDRLEN + sizeof(inet_diag_msg)) <= size,
                "no more entries than whole messages");
  }
  return 0;
}
