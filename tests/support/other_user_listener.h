// A listener of another local user (uid and gid 65534, through setpriv): it
// binds 127.0.0.1 with SO_REUSEADDR, as a server framework does, accepts one
// connection and counts what it receives until the client closes. Needs root.
#pragma once

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/os/process.h"

namespace velmar::testing {

inline constexpr std::uint32_t kOtherUid = 65534;

class OtherUserListener {
 public:
  // Why such a listener cannot be made here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root to act as another user";
    if (!std::filesystem::exists("/usr/bin/setpriv")) return "setpriv is not installed";
    return std::nullopt;
  }

  // `port` 0: one the system picks.
  explicit OtherUserListener(std::uint16_t port = 0) {
    platform::os::SpawnOptions options;
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    "/usr/bin/python3",
                    "-c",
                    "import socket, sys\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                    "s.listen()\n"
                    "print(s.getsockname()[1], flush=True)\n"
                    "c, _ = s.accept()\n"
                    "n = 0\n"
                    "while True:\n"
                    "    b = c.recv(65536)\n"
                    "    if not b: break\n"
                    "    n += len(b)\n"
                    "print(n, flush=True)\n",
                    std::to_string(port)};
    options.empty_input = true;
    auto child = platform::os::ChildProcess::spawn(options);
    if (!child) return;
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    if (auto number = next_number()) port_ = static_cast<std::uint16_t>(*number);
  }
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;
  ~OtherUserListener() {
    if (child_) child_->stop();
  }

  // 0 when the listener did not come up.
  std::uint16_t port() const { return port_; }

  // The bytes its one connection carried, once the client has closed it.
  std::optional<std::size_t> bytes_received() { return next_number(); }

 private:
  std::optional<std::size_t> next_number() {
    const auto line = next_line();
    std::size_t number = 0;
    if (!line) return std::nullopt;
    const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), number);
    if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
    return number;
  }

  std::optional<std::string> next_line() {
    std::string line;
    std::array<char, 1> c{};
    while (out_) {
      const auto n = out_->read(std::span<char>(c));
      if (!n || *n == 0) return std::nullopt;
      if (c[0] == '\n') return line;
      line += c[0];
    }
    return std::nullopt;
  }

  std::optional<platform::os::ChildProcess> child_;
  std::unique_ptr<platform::os::InputPipe> out_;
  std::uint16_t port_ = 0;
};

}  // namespace velmar::testing
