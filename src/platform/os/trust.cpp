#include "platform/os/trust.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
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

// A handle on the part itself, link or not: enough to examine it, to look up
// names in it when it is a folder, and never a way to its content.
int open_part(int folder, const char* name) {
  int fd;
  do {
    fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One folder reached by the walk: its descriptor, its stat and its path.
struct Step {
  UniqueFd fd;
  struct stat st {};
  fs::path path;
};

class Walk {
 public:
  Walk(fs::path asked, const FolderOptions& options)
      : asked_(std::move(asked)), options_(options), me_(::geteuid()) {}

  // Walks to the last part; on success `last_` holds it.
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

    if (auto root = enter_root(); !root) return root;
    std::deque<std::string> pending = parts_of(start);
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.front());
      pending.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        // The folders on the stack are real ones (links already resolved), so
        // the one below is what ".." reaches; it was checked on the way down.
        if (folders_.size() > 1) folders_.pop_back();
        continue;
      }
      const Step& holder = folders_.back();
      // The holder keeps the next part: others must not be able to swap it.
      if (auto held = check_holder(holder); !held) return held;

      Step next;
      next.path = holder.path / name;
      int fd = open_part(holder.fd.get(), name.c_str());
      if (fd < 0 && errno == ENOENT && options_.create) {
        // Made in the folder just checked; whatever stands there by the time
        // it is opened (made by someone else in a race) is examined as it is.
        if (::mkdirat(holder.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
          return cannot(next.path, "be made");
        }
        fd = open_part(holder.fd.get(), name.c_str());
      }
      if (fd < 0) return cannot_examine(next.path);
      next.fd.reset(fd);
      if (::fstat(fd, &next.st) != 0) return cannot_examine(next.path);
      if (auto owner = check_owner(next.path, next.st); !owner) return owner;
      if (S_ISLNK(next.st.st_mode)) {
        if (++links > kMaxLinks) return cannot_examine(next.path, ELOOP);
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
        if (n < 0) return cannot_examine(next.path);
        if (static_cast<std::size_t>(n) >= target.size()) {
          return cannot_examine(next.path, ENAMETOOLONG);
        }
        const fs::path resolved(std::string(target.data(), static_cast<std::size_t>(n)));
        auto more = parts_of(resolved);
        pending.insert(pending.begin(), more.begin(), more.end());
        if (resolved.is_absolute()) {
          folders_.resize(1);
        }
        continue;
      }
      if (!pending.empty() && !S_ISDIR(next.st.st_mode)) {
        return cannot_examine(next.path, ENOTDIR);
      }
      folders_.push_back(std::move(next));
    }
    return {};
  }

  // The part reached last: what the caller opens or runs.
  const Step& last() const { return folders_.back(); }

  // The last part itself may not be changed by anyone else, sticky or not.
  std::expected<void, Untrusted> check_last_closed() const {
    const Step& step = last();
    if ((step.st.st_mode & kWritableByOthers) != 0) {
      return fail(fmt::format("{} {} is writable by other users", kind_of(step.st.st_mode),
                              text::path_text(step.path)));
    }
    return {};
  }

  // The last part as a folder of this user's, open for use.
  std::expected<Directory, Untrusted> open_last_folder() {
    const Step& step = last();
    const auto refuse = [](std::expected<void, Untrusted> failed) {
      return std::unexpected(std::move(failed.error()));
    };
    if (!S_ISDIR(step.st.st_mode)) return refuse(cannot_examine(step.path, ENOTDIR));
    if (step.st.st_uid != me_) return refuse(belongs_to_another(step.path, step.st));
    int fd;
    do {
      fd = ::openat(step.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return refuse(cannot_examine(step.path));
    UniqueFd folder(fd);
    // Others lose every access; the user's own bits stay (a folder made
    // read-only on purpose stays so).
    const mode_t tightened = step.st.st_mode & 0700;
    if (options_.make_private && (step.st.st_mode & 07777) != tightened) {
      if (::fchmod(folder.get(), tightened) != 0)
        return refuse(cannot(step.path, "be made private"));
    } else if (auto closed = check_last_closed(); !closed) {
      return std::unexpected(std::move(closed.error()));
    }
    return Directory(std::move(folder), asked_);
  }

 private:
  std::expected<void, Untrusted> enter_root() {
    Step root;
    root.path = "/";
    const int fd = open_part(AT_FDCWD, "/");
    if (fd < 0) return cannot_examine(root.path);
    root.fd.reset(fd);
    if (::fstat(fd, &root.st) != 0) return cannot_examine(root.path);
    if (auto owner = check_owner(root.path, root.st); !owner) return owner;
    folders_.clear();
    folders_.push_back(std::move(root));
    return {};
  }

  std::expected<void, Untrusted> fail(std::string reason, int error = 0) const {
    return std::unexpected(Untrusted{asked_, std::move(reason), error});
  }

  std::expected<void, Untrusted> cannot_examine(const fs::path& part, int error = errno) const {
    return cannot(part, "be examined", error);
  }

  std::expected<void, Untrusted> cannot(const fs::path& part, std::string_view what,
                                        int error = errno) const {
    return fail(fmt::format("{} cannot {}: {}", text::path_text(part), what, os_error_text(error)),
                error);
  }

  std::expected<void, Untrusted> belongs_to_another(const fs::path& part,
                                                    const struct stat& st) const {
    return fail(fmt::format("{} {} belongs to another user (uid {})", kind_of(st.st_mode),
                            text::path_text(part), st.st_uid));
  }

  std::expected<void, Untrusted> check_owner(const fs::path& part, const struct stat& st) const {
    if (st.st_uid == me_ || st.st_uid == 0) return {};
    return belongs_to_another(part, st);
  }

  // A folder others may write into is safe to pass only when it is sticky:
  // then they cannot rename or remove what this user or root put there.
  std::expected<void, Untrusted> check_holder(const Step& folder) const {
    if (!S_ISDIR(folder.st.st_mode)) return cannot_examine(folder.path, ENOTDIR);
    if ((folder.st.st_mode & kWritableByOthers) != 0 && (folder.st.st_mode & S_ISVTX) == 0) {
      return fail(
          fmt::format("the folder {} is writable by other users", text::path_text(folder.path)));
    }
    return {};
  }

  fs::path asked_;
  FolderOptions options_;
  uid_t me_;
  // From the root down to the part reached last.
  std::vector<Step> folders_;
};

}  // namespace

std::string Untrusted::text() const {
  return fmt::format("{} is not safe to use: {}", text::path_text(path), reason);
}

bool Untrusted::is_missing() const {
  return error == ENOENT;
}

std::expected<void, Untrusted> check_trusted_path(const fs::path& path) {
  Walk walk(path, {});
  if (auto reached = walk.run(); !reached) return reached;
  return walk.check_last_closed();
}

std::expected<Directory, Untrusted> open_trusted_directory(const fs::path& dir,
                                                           const FolderOptions& options) {
  Walk walk(dir, options);
  if (auto reached = walk.run(); !reached) return std::unexpected(std::move(reached.error()));
  return walk.open_last_folder();
}

}  // namespace velmar::platform::os
