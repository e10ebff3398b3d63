#include "platform/os/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmar::platform::os {

LockedFile::~LockedFile() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::expected<std::optional<LockedFile>, std::string> lock_file_exclusive(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<LockedFile>();
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return std::optional<LockedFile>(LockedFile(fd));
}

std::optional<std::string> process_executable_name(std::uint32_t pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  // An executable replaced on disk reads as "name (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace velmar::platform::os
