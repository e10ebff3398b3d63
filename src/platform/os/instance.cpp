#include "platform/os/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velmar::platform::os {

namespace {

// Another user could open the file, and hold the lock from a descriptor kept
// open, whatever its mode is changed to later: it is not the user's own, or
// its mode lets group or others in (as an earlier version left it).
bool others_could_open(const struct stat& st) {
  return st.st_uid != ::geteuid() || (st.st_mode & 077) != 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts a new private file where `opened` stands. Exchanged rather than renamed
// over, so that what was replaced can be checked: a file another start put
// there meanwhile goes back, and only `opened` is dropped.
Result<void> replace_with_private_file(const std::filesystem::path& path,
                                       const struct stat& opened) {
  auto fresh = TemporaryFile::create(path.parent_path(), "." + path.filename().string() + ".");
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (::renameat2(AT_FDCWD, fresh->path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected(Error::last("replace " + path.string()));
    // A file system that cannot exchange: the plain rename, whose only risk is
    // a start at the same moment, which the marker's check still sees.
    if (::rename(fresh->path().c_str(), path.c_str()) != 0) {
      return std::unexpected(Error::last("replace " + path.string()));
    }
    fresh->keep();
    return {};
  }
  struct stat replaced {};
  if (::lstat(fresh->path().c_str(), &replaced) == 0 && !same_file(replaced, opened)) {
    (void)::renameat2(AT_FDCWD, fresh->path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  }
  // Dropping `fresh` removes what stands at its name now: the old file, or
  // ours when the other start's went back.
  return {};
}

}  // namespace

LockedFile::~LockedFile() {
  if (file_.is_open()) ::flock(file_.descriptor(), LOCK_UN);
}

Result<std::optional<LockedFile>> lock_file_exclusive(const std::filesystem::path& path) {
  // Each round that ends without an outcome lost a race with another start
  // that replaced the file; a few are plenty.
  for (int round = 0; round < 8; ++round) {
    auto file = open_file(path, {.access = OpenOptions::Access::ReadWrite, .create = true});
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat opened {};
    if (::fstat(file->descriptor(), &opened) != 0) {
      return std::unexpected(Error::last("stat " + path.string()));
    }
    if (others_could_open(opened)) {
      if (auto replaced = replace_with_private_file(path, opened); !replaced) {
        return std::unexpected(std::move(replaced.error()));
      }
      continue;
    }
    if (::flock(file->descriptor(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) return std::optional<LockedFile>();
      return std::unexpected(Error(e, "lock " + path.string()));
    }
    // The lock counts only while `path` still names the file locked.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && same_file(now, opened)) {
      return std::optional<LockedFile>(LockedFile(std::move(*file)));
    }
  }
  return std::unexpected(Error(EAGAIN, "lock " + path.string()));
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
