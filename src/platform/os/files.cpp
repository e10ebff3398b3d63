#include "platform/os/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

namespace velmar::platform::os {
namespace {

// Logs, crash reports and the bundle describe the user's work: no one else
// may read them.
constexpr mode_t kCreateMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case OpenOptions::Access::Read:
      flags |= O_RDONLY;
      break;
    case OpenOptions::Access::Write:
      flags |= O_WRONLY;
      break;
    case OpenOptions::Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_CREAT | O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (options.access != OpenOptions::Access::Read) flags |= O_NOFOLLOW;
  return flags;
}

// Appends `bytes` whole or not at all, so one failure never corrupts or
// swallows another line: a write that fails part-way (a full disk) is cut
// back off the file, and the next append starts where the last whole line ended.
std::expected<void, int> append_whole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // The part that went out ends at the current offset; it is cut only while
    // nothing was appended after it.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (done > 0 && end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end) {
      (void)::ftruncate(fd, end - static_cast<off_t>(done));
    }
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

std::expected<std::size_t, int> File::read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> File::read_at(std::span<char> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, int> File::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> File::write_at(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::uint64_t, int> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, int> File::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close says; EINTR must not be retried on Linux.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

std::expected<void, int> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(errno);
  return {};
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

std::expected<TemporaryFile, int> TemporaryFile::create(const std::filesystem::path& dir,
                                                        std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp creates with O_EXCL and mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return TemporaryFile(File(fd), std::filesystem::path(std::move(pattern)));
}

void TemporaryFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

LineAppender::LineAppender(const std::filesystem::path& path) {
  if (auto opened = open_file(path, OpenOptions::append_to())) file_ = std::move(*opened);
}

void LineAppender::write_line(std::string_view line) {
  if (!file_.is_open()) return;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  (void)append_whole(file_.descriptor(), bytes);
}

std::expected<File, int> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  while (true) {
    const int fd = ::open(path.c_str(), open_flags(options), kCreateMode);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_file(path, OpenOptions::read());
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    // A directory opens for reading and fails here (EISDIR).
    const auto n = file->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    if (*n > limit - bytes.size()) return std::nullopt;
    bytes.append(buffer, *n);
  }
}

bool write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_file(path, OpenOptions::write_new());
  if (!file) return false;
  const bool written = file->write_all(bytes).has_value();
  return file->close().has_value() && written;
}

bool replace_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".{}.{}.{}.tmp", ::getpid(), counter.fetch_add(1),
                      std::chrono::steady_clock::now().time_since_epoch().count());
  auto file = open_file(temp, {.access = OpenOptions::Access::Write, .exclusive = true});
  if (!file) return false;
  bool ok = file->write_all(bytes).has_value();
  ok = file->close().has_value() && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

namespace {
// -1 until `keep_created_files_private` has run.
std::atomic<int> g_user_umask{-1};
}  // namespace

void keep_created_files_private() {
  const mode_t user = ::umask(077);
  ::umask(user | 077);
  g_user_umask.store(static_cast<int>(user));
}

void restore_user_umask() noexcept {
  const int user = g_user_umask.load();
  if (user >= 0) ::umask(static_cast<mode_t>(user));
}

bool is_own_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::expected<void, int> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Parents first; one that exists already is left as it is.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return {};
}

std::expected<void, int> make_private_directory(const std::filesystem::path& dir) {
  if (auto made = create_private_directories(dir); !made) return made;
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  // Others lose every access; the user's own bits stay (a folder made
  // read-only on purpose stays so).
  const mode_t tightened = st.st_mode & 0700;
  if ((st.st_mode & 07777) != tightened && ::chmod(dir.c_str(), tightened) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

bool copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = open_file(from, OpenOptions::read());
  if (!source) return false;
  struct stat st {};
  if (::fstat(source->descriptor(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  auto target = open_file(to, OpenOptions::write_new());
  if (!target) return false;
  char buffer[65536];
  while (true) {
    const auto n = source->read(buffer);
    if (!n) return false;
    if (*n == 0) break;
    if (!target->write_all(std::string_view(buffer, *n))) return false;
  }
  if (::fchmod(target->descriptor(), st.st_mode & 07777) != 0) return false;
  return target->close().has_value();
}

bool append_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_file(path, OpenOptions::append_to());
  if (!file) return false;
  // O_APPEND makes each write land at the current end; one write keeps a line whole.
  return append_whole(file->descriptor(), bytes).has_value();
}

}  // namespace velmar::platform::os
