#include "platform/os/trust.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {
namespace {

namespace fs = std::filesystem;

// As the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

// Writable by the file's group or by everyone: others than its owner.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::deque<std::string> parts_of(const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  return parts;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "the folder";
  if (S_ISLNK(mode)) return "the link";
  return "the file";
}

class Walk {
 public:
  explicit Walk(fs::path asked) : asked_(std::move(asked)), me_(::geteuid()) {}

  std::expected<void, Untrusted> run() {
    fs::path start = asked_;
    if (start.empty()) start = ".";
    if (start.is_relative()) {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      if (ec)
        return fail(fmt::format("the working folder cannot be read: {}", os_error_text(ec.value())),
                    ec.value());
      start = cwd / start;
    }

    fs::path current = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return cannot_examine(current);
    if (auto owner = check_owner(current, st); !owner) return owner;

    std::deque<std::string> pending = parts_of(start);
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.front());
      pending.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        // `current` is a real folder (links already resolved), so its parent
        // is what ".." reaches; it was checked on the way down.
        current = current.parent_path();
        continue;
      }
      // `current` holds the next part: others must not be able to swap it.
      if (auto holder = check_holder(current); !holder) return holder;

      const fs::path next = current / name;
      if (::lstat(next.c_str(), &st) != 0) return cannot_examine(next);
      if (auto owner = check_owner(next, st); !owner) return owner;
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return cannot_examine(next, ELOOP);
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return cannot_examine(next);
        if (static_cast<std::size_t>(n) >= target.size()) return cannot_examine(next, ENAMETOOLONG);
        const fs::path resolved(std::string(target.data(), static_cast<std::size_t>(n)));
        auto more = parts_of(resolved);
        pending.insert(pending.begin(), more.begin(), more.end());
        if (resolved.is_absolute()) current = "/";
        continue;
      }
      if (!pending.empty() && !S_ISDIR(st.st_mode)) return cannot_examine(next, ENOTDIR);
      current = next;
    }
    // The part reached last is what the caller opens or runs.
    if (::lstat(current.c_str(), &st) != 0) return cannot_examine(current);
    if ((st.st_mode & kWritableByOthers) != 0) {
      return fail(fmt::format("{} {} is writable by other users", kind_of(st.st_mode),
                              text::path_text(current)));
    }
    return {};
  }

 private:
  std::expected<void, Untrusted> fail(std::string reason, int error = 0) const {
    return std::unexpected(Untrusted{asked_, std::move(reason), error});
  }

  std::expected<void, Untrusted> cannot_examine(const fs::path& part, int error = errno) const {
    return fail(
        fmt::format("{} cannot be examined: {}", text::path_text(part), os_error_text(error)),
        error);
  }

  std::expected<void, Untrusted> check_owner(const fs::path& part, const struct stat& st) const {
    if (st.st_uid == me_ || st.st_uid == 0) return {};
    return fail(fmt::format("{} {} belongs to another user (uid {})", kind_of(st.st_mode),
                            text::path_text(part), st.st_uid));
  }

  // A folder others may write into is safe to pass only when it is sticky:
  // then they cannot rename or remove what this user or root put there.
  std::expected<void, Untrusted> check_holder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return cannot_examine(folder);
    if (!S_ISDIR(st.st_mode)) return cannot_examine(folder, ENOTDIR);
    if ((st.st_mode & kWritableByOthers) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return fail(fmt::format("the folder {} is writable by other users", text::path_text(folder)));
    }
    return {};
  }

  fs::path asked_;
  uid_t me_;
};

}  // namespace

std::string Untrusted::text() const {
  return fmt::format("{} is not safe to use: {}", text::path_text(path), reason);
}

bool Untrusted::is_missing() const {
  return error == ENOENT;
}

std::expected<void, Untrusted> check_trusted_path(const fs::path& path) {
  return Walk(path).run();
}

}  // namespace velmar::platform::os
