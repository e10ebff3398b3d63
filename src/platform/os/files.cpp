/*
 * Opens, reads, writes and replaces files through POSIX calls; each descriptor is created
 * close-on-exec and held by a UniqueFd inside File or Directory. Path functions open through
 * open_file, while Directory methods first check that a name is a single entry and then work
 * relative to the folder's descriptor with the *at calls. Reads and writes loop over short
 * transfers and retry EINTR. Appends go through append_whole, which cuts a failed append back off.
 * Replacements write a uniquely named temporary file beside the target and rename it over. Errors
 * carry errno and a step text naming the path.
 */
#include "platform/os/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/os/trust.h"

namespace velmar::platform::os {
namespace {

// Logs, crash reports and the bundle describe the user's work: no one else
// may read them.
constexpr mode_t kCreateMode = 0600;

// Builds the open(2) flags. Every descriptor gets O_CLOEXEC. exclusive adds O_CREAT as well, since
// O_EXCL only has a meaning together with it. Any non-read access adds O_NOFOLLOW, so a symbolic
// link as the last component makes the open fail instead of being written through.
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
Result<void> append_whole(int fd, std::string_view bytes) {
  // done counts bytes already written; after a short write the loop writes only the remainder.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 without setting errno is reported as EIO.
    const int error = n < 0 ? errno : EIO;
    // The part that went out ends at the current offset; it is cut only while
    // nothing was appended after it.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    // Example: 100 bytes to append, 60 written, offset now 1060. While the file's size is still
    // 1060 it is cut back to 1000. If another writer appended meanwhile, the size exceeds end and
    // nothing is cut.
    if (done > 0 && end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end) {
      (void)::ftruncate(fd, end - static_cast<off_t>(done));
    }
    return std::unexpected(Error(error, "append"));
  }
  return {};
}

// The step text of an error, such as "open /some/path".
std::string path_step(std::string_view step, const std::filesystem::path& path) {
  return fmt::format("{} {}", step, path.string());
}

// errno, read first, for `step` on `path`.
std::unexpected<Error> failed(std::string_view step, const std::filesystem::path& path) {
  // errno is copied before path_step runs, since formatting and allocating can change it.
  const int code = errno;
  return std::unexpected(Error(code, path_step(step, path)));
}

}  // namespace

// Retries only on EINTR; 0 means end of file and is returned as it is.
Result<std::size_t> File::read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last("read"));
  }
}

// Each try reads at offset + done. The loop ends when the buffer is full or pread returns 0, so
// the count falls short only at the end of the file.
Result<std::size_t> File::read_at(std::span<char> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last("read"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Each pass writes what is left after done. Any error but EINTR returns at once, and the bytes
// already written stay in the file.
Result<void> File::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// As write_all, but each pwrite targets offset + done, so the file position never moves.
Result<void> File::write_at(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(Error::last("truncate"));
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(Error::last("stat"));
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Folds the modification time into nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005. Device and
// inode say which file it is; size and time say whether it changed.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Describes the file this descriptor holds, whatever its path names now.
Result<FileStamp> File::stamp() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(Error::last("stat"));
  return stamp_of(st);
}

// stat follows links, so the stamp is the link target's.
Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed("stat", path);
  return stamp_of(st);
}

// After this the File is closed even when an error is reported, because UniqueFd::close releases
// the descriptor first.
Result<void> File::close() {
  return fd_.close();
}

Result<void> File::sync() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(Error::last("sync"));
  return {};
}

// path_ is swapped for an empty path, so the moved-from object's destructor has nothing to unlink.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}

// The file this object held is removed before the other's is taken over; otherwise it would be
// left on disk.
TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// A kept or moved-from object has an empty path, and its file stays.
TemporaryFile::~TemporaryFile() {
  remove();
}

// mkostemp overwrites the trailing XXXXXX of pattern in place, so afterwards pattern holds the
// name actually created.
Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& dir,
                                            std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp creates with O_EXCL and mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return failed("create a temporary file in", dir);
  return TemporaryFile(File(UniqueFd(fd)), std::filesystem::path(std::move(pattern)));
}

// The unlink result is ignored. Clearing path_ makes any later call, the destructor's included, do
// nothing.
void TemporaryFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

// On any failure file_ stays closed, and write_line and write_part then drop what they are given.
LineAppender::LineAppender(const std::filesystem::path& path) {
  // Only into a folder of the user's that no one else can change.
  auto folder = open_trusted_directory(path.parent_path());
  if (!folder) return;
  if (auto opened = folder->open_file(path.filename().native(), OpenOptions::append_to())) {
    file_ = std::move(*opened);
  }
}

// The line and its feed are built into one buffer, so append_whole hands them to write as a single
// request.
void LineAppender::write_line(std::string_view line) {
  if (!file_.is_open()) return;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  (void)append_whole(file_.descriptor(), bytes);
}

void LineAppender::write_part(std::string_view part) {
  if (!file_.is_open()) return;
  (void)append_whole(file_.descriptor(), part);
}

// Retries on EINTR. kCreateMode applies only when the file is created, and the umask can narrow it
// further.
Result<File> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  while (true) {
    const int fd = ::open(path.c_str(), open_flags(options), kCreateMode);
    if (fd >= 0) return File(UniqueFd(fd));
    if (errno != EINTR) return failed("open", path);
  }
}

namespace {

// One entry of a folder: a name that could lead elsewhere is not one.
bool is_entry_name(std::string_view name) {
  // Rejects the empty name, ".", ".." and anything with a slash, so the name can address neither
  // the folder itself, nor its parent, nor a subpath.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<File> Directory::open_file(std::string_view name, const OpenOptions& options) const {
  // path serves only error texts; the open itself goes through the folder's descriptor.
  const std::filesystem::path path = path_ / std::string(name);
  if (!is_entry_name(name)) return std::unexpected(Error(EINVAL, path_step("open", path)));
  while (true) {
    const int fd = ::openat(fd_.get(), std::string(name).c_str(), open_flags(options), kCreateMode);
    if (fd >= 0) return File(UniqueFd(fd));
    if (errno != EINTR) return failed("open", path);
  }
}

// The entry is created when missing and closed again when file goes out of scope.
Result<void> Directory::append_bytes(std::string_view name, std::string_view bytes) const {
  auto file = open_file(name, OpenOptions::append_to());
  if (!file) return std::unexpected(std::move(file.error()));
  return append_whole(file->descriptor(), bytes);
}

// AT_SYMLINK_NOFOLLOW gives the size of a link itself, not of its target.
Result<std::uint64_t> Directory::entry_size(std::string_view name) const {
  const std::filesystem::path path = path_ / std::string(name);
  if (!is_entry_name(name)) return std::unexpected(Error(EINVAL, path_step("stat", path)));
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed("stat", path);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Both names must be single entries. renameat on the same descriptor twice keeps the move inside
// this folder, and an existing `to` is replaced.
Result<void> Directory::rename_entry(std::string_view from, std::string_view to) const {
  const std::filesystem::path path = path_ / std::string(from);
  if (!is_entry_name(from) || !is_entry_name(to)) {
    return std::unexpected(Error(EINVAL, path_step("rename", path)));
  }
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
    return failed("rename", path);
  }
  return {};
}

Result<void> Directory::replace_file_bytes(std::string_view name, std::string_view bytes) const {
  // The counter, the process id and a clock reading make the temporary name differ between calls
  // and between processes, e.g. "state.1234.0.5678.tmp". Exclusive creation fails with EEXIST
  // rather than reuse a name.
  static std::atomic<unsigned> counter{0};
  if (!is_entry_name(name)) {
    return std::unexpected(Error(EINVAL, path_step("replace", path_ / std::string(name))));
  }
  const std::string temp = fmt::format("{}.{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1),
                                       std::chrono::steady_clock::now().time_since_epoch().count());
  auto file = open_file(temp, {.access = OpenOptions::Access::Write, .exclusive = true});
  if (!file) return std::unexpected(std::move(file.error()));
  Result<void> done = file->write_all(bytes);
  // A close error is kept only when the write succeeded, so the first failure is the one reported.
  if (auto closed = file->close(); done && !closed) done = std::move(closed);
  if (done && ::renameat(fd_.get(), temp.c_str(), fd_.get(), std::string(name).c_str()) != 0) {
    done = failed("rename over", path_ / std::string(name));
  }
  // On any failure the temporary entry is removed. After a successful rename it no longer exists
  // under that name.
  if (!done) ::unlinkat(fd_.get(), temp.c_str(), 0);
  return done;
}

namespace {

// Reads from the current position to the end in 16 KiB chunks.
Result<std::string> read_rest(File& file, const std::filesystem::path& path, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (true) {
    // A directory opens for reading and fails here (EISDIR).
    const auto n = file.read(buffer);
    // Keeps the read's errno but replaces its step text with one naming the path.
    if (!n) return std::unexpected(Error(n.error().code(), path_step("read", path)));
    if (*n == 0) return bytes;
    // Compared as limit minus size so nothing overflows under the default limit of SIZE_MAX. With
    // limit 10, 8 bytes held and 4 more read, 4 > 2 fails with EFBIG.
    if (*n > limit - bytes.size()) return std::unexpected(Error(EFBIG, path_step("read", path)));
    bytes.append(buffer, *n);
  }
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_file(path, OpenOptions::read());
  if (!file) return std::unexpected(std::move(file.error()));
  return read_rest(*file, path, limit);
}

// The stamp comes from the open descriptor before reading, so it describes the file the bytes are
// read from even if the path is replaced meanwhile.
Result<StampedBytes> read_stamped_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_file(path, OpenOptions::read());
  if (!file) return std::unexpected(std::move(file.error()));
  auto stamp = file->stamp();
  if (!stamp) return std::unexpected(Error(stamp.error().code(), path_step("stat", path)));
  auto bytes = read_rest(*file, path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return StampedBytes{std::move(*bytes), *stamp};
}

// The file is closed even after a failed write. The write's error wins, and the close's is
// returned only when the write succeeded.
Result<void> write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_file(path, OpenOptions::write_new());
  if (!file) return std::unexpected(std::move(file.error()));
  const auto written = file->write_all(bytes);
  const auto closed = file->close();
  if (!written) return written;
  return closed;
}

// Same steps as Directory::replace_file_bytes but with path-based calls. The temporary sits beside
// path: "a.json" gets "a.json.1234.0.5678.tmp".
Result<void> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".{}.{}.{}.tmp", ::getpid(), counter.fetch_add(1),
                      std::chrono::steady_clock::now().time_since_epoch().count());
  auto file = open_file(temp, {.access = OpenOptions::Access::Write, .exclusive = true});
  if (!file) return std::unexpected(std::move(file.error()));
  Result<void> done = file->write_all(bytes);
  if (auto closed = file->close(); done && !closed) done = std::move(closed);
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) {
    done = failed("rename over", path);
  }
  if (!done) ::unlink(temp.c_str());
  return done;
}

// stat follows links, so a link to one of the user's directories counts. Ownership is compared
// with the effective uid.
bool is_own_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The type and mode come from the open source descriptor, so the file checked is the file copied.
Result<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = open_file(from, OpenOptions::read());
  if (!source) return std::unexpected(std::move(source.error()));
  struct stat st {};
  if (::fstat(source->descriptor(), &st) != 0) {
    return failed("stat", from);
  }
  // Checked before the target is opened, so asking to copy a directory leaves `to` untouched.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(EISDIR, path_step("copy", from)));
  auto target = open_file(to, OpenOptions::write_new());
  if (!target) return std::unexpected(std::move(target.error()));
  char buffer[65536];
  while (true) {
    const auto n = source->read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (auto written = target->write_all(std::string_view(buffer, *n)); !written) return written;
  }
  // A new target was created 0600, and an existing one kept its mode. fchmod then sets the
  // source's bits, setuid, setgid and sticky included (07777).
  if (::fchmod(target->descriptor(), st.st_mode & 07777) != 0) {
    return failed("set the mode of", to);
  }
  // The close reports a late write error. On the earlier error returns, target closes when dropped
  // and any close error is ignored.
  return target->close();
}

Result<void> append_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_file(path, OpenOptions::append_to());
  if (!file) return std::unexpected(std::move(file.error()));
  // O_APPEND makes each write land at the current end; one write keeps a line whole.
  return append_whole(file->descriptor(), bytes);
}

}  // namespace velmar::platform::os
