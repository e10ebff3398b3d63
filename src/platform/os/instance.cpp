#include "platform/os/instance.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace velmar::platform::os {

LockedFile::~LockedFile() {
  if (file_.is_open()) ::flock(file_.descriptor(), LOCK_UN);
}

Result<std::optional<LockedFile>> lock_file_exclusive(const std::filesystem::path& path) {
  auto file = open_file(path, {.access = OpenOptions::Access::ReadWrite, .create = true});
  if (!file) return std::unexpected(std::move(file.error()));
  // A lock left readable by an earlier version: anyone who can open it can
  // take the lock and keep the shell from starting.
  (void)::fchmod(file->descriptor(), 0600);
  if (::flock(file->descriptor(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return std::optional<LockedFile>();
    return std::unexpected(Error(e, "lock " + path.string()));
  }
  return std::optional<LockedFile>(LockedFile(std::move(*file)));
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
