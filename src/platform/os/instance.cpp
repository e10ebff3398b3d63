#include "platform/os/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Held while a lock file is replaced, so that this user's starts replace it one
// at a time and never a file that one of them has locked since: a private
// file beside the lock, which no earlier version made, kept for good (one
// removed while another start waits for it would let two in).
Result<File> take_replace_guard(const std::filesystem::path& lock_path) {
  const auto guard_path =
      lock_path.parent_path() / ("." + lock_path.filename().string() + ".replace");
  auto guard = open_file(guard_path, {.access = OpenOptions::Access::ReadWrite, .create = true});
  if (!guard) return std::unexpected(std::move(guard.error()));
  struct stat st {};
  if (::fstat(guard->descriptor(), &st) != 0) {
    return std::unexpected(Error::last("stat " + guard_path.string()));
  }
  if (others_could_open(st)) return std::unexpected(Error(EPERM, "lock " + guard_path.string()));
  while (::flock(guard->descriptor(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last("lock " + guard_path.string()));
  }
  return guard;
}

// Puts a new private file where a file others could open stands.
Result<void> replace_with_private_file(const std::filesystem::path& path) {
  auto guard = take_replace_guard(path);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Looked at again under the guard: another start may have replaced it first.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !others_could_open(st)) return {};
  auto fresh = TemporaryFile::create(path.parent_path(), "." + path.filename().string() + ".");
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (::rename(fresh->path().c_str(), path.c_str()) != 0) {
    return std::unexpected(Error::last("replace " + path.string()));
  }
  fresh->keep();
  return {};
}

}  // namespace

LockedFile::~LockedFile() {
  if (file_.is_open()) ::flock(file_.descriptor(), LOCK_UN);
}

Result<std::optional<LockedFile>> lock_file_exclusive(const std::filesystem::path& path) {
  // A round ends without an outcome only after a replacement; a few are plenty.
  for (int round = 0; round < 8; ++round) {
    auto file = open_file(path, {.access = OpenOptions::Access::ReadWrite, .create = true});
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat locked {};
    if (::fstat(file->descriptor(), &locked) != 0) {
      return std::unexpected(Error::last("stat " + path.string()));
    }
    if (others_could_open(locked)) {
      if (auto replaced = replace_with_private_file(path); !replaced) {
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
    if (::stat(path.c_str(), &now) == 0 && same_file(now, locked)) {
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
