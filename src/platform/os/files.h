// The one way the shell opens files. Every descriptor it hands out is
// close-on-exec, so a child started at any moment, from any thread, never
// inherits a log, a runtime file or a crash report of the shell. Files it
// creates are private (0600 whatever the umask allows beyond that), and a file
// opened for writing is never reached through a symbolic link: a link planted
// where the shell writes could otherwise point at any file of the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/fd.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {

// How `open_file` opens a file. The default is a plain read; callers set what
// they need, and new needs become new fields here rather than another way of
// opening files.
struct OpenOptions {
  enum class Access { Read, Write, ReadWrite };
  Access access = Access::Read;
  // Create the file when it is missing.
  bool create = false;
  // Empty the file when it is there.
  bool truncate = false;
  // Every write lands at the current end of the file.
  bool append = false;
  // Create the file, failing with EEXIST when anything is there already.
  bool exclusive = false;

  static OpenOptions read() { return {}; }
  // Created when missing, emptied when present.
  static OpenOptions write_new() {
    return {.access = Access::Write, .create = true, .truncate = true};
  }
  // Created when missing; writes go to the end.
  static OpenOptions append_to() {
    return {.access = Access::Write, .create = true, .append = true};
  }
};

// Which file a path names, its size and when its content last changed: a
// file that keeps its stamp is the same file, unchanged.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// An open file; closed when dropped, and move-only as its descriptor's holder is.
class File {
 public:
  File() = default;

  bool is_open() const { return fd_.is_open(); }
  // For platform code that needs the descriptor itself (a lock); still owned here.
  int descriptor() const { return fd_.get(); }

  // Up to `buffer.size()` bytes from the current position; 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);
  // `buffer.size()` bytes from `offset` (fewer only where the file ends),
  // leaving the position alone.
  Result<std::size_t> read_at(std::span<char> buffer, std::uint64_t offset);
  // All of `bytes`. On a file opened for appending, a regular file takes them
  // in one write, so concurrent writers never interleave inside it.
  Result<void> write_all(std::string_view bytes);
  // All of `bytes` at `offset`, leaving the position alone.
  Result<void> write_at(std::string_view bytes, std::uint64_t offset);
  // Cuts the file (or extends it with zeros) to `size` bytes.
  Result<void> truncate(std::uint64_t size);
  // The file's current size.
  Result<std::uint64_t> size() const;
  Result<FileStamp> stamp() const;
  // Closes now and tells whether the close itself failed (a late write error).
  Result<void> close();
  // Waits until what was written is on the disk (fsync).
  Result<void> sync();

 private:
  friend Result<File> open_file(const std::filesystem::path&, const OpenOptions&);
  friend class TemporaryFile;
  friend class Directory;
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A file created under a fresh name in `dir`: `prefix` and six random
// characters, made exclusively, private (0600) and close-on-exec. Removed when
// dropped unless kept (moved into place, say).
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  static Result<TemporaryFile> create(const std::filesystem::path& dir, std::string_view prefix);

  File& file() { return file_; }
  // Empty once kept.
  const std::filesystem::path& path() const { return path_; }
  // The file stays where it is when dropped.
  void keep() { path_.clear(); }

 private:
  TemporaryFile(File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  void remove();
  File file_;
  std::filesystem::path path_;
};

// A log kept open for appending whole lines, in a folder reached as
// open_trusted_directory reaches it (not made here). Each line goes out with its line
// feed in one write, so several writers appending to one file never mix
// inside a line, however long; a line is written whole or not at all, as by
// append_bytes. A file that cannot be opened drops the lines.
class LineAppender {
 public:
  explicit LineAppender(const std::filesystem::path& path);
  // Appends `line` and a line feed; a failed write is ignored.
  void write_line(std::string_view line);
  // Appends the start of a line too long to hold at once, without a line
  // feed; the line's last part comes through write_line. Another writer's
  // line may land between the parts.
  void write_part(std::string_view part);

 private:
  File file_;
};

Result<File> open_file(const std::filesystem::path& path, const OpenOptions& options);

// An open folder: files are opened, written and replaced in it by name, so
// they land in this folder whatever its path comes to name later. Made by
// open_trusted_directory (trust.h), which checks the folder first.
class Directory {
 public:
  Directory() = default;
  Directory(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  bool is_open() const { return fd_.is_open(); }
  int descriptor() const { return fd_.get(); }
  // The path it was reached by, for texts.
  const std::filesystem::path& path() const { return path_; }

  // As open_file, for the entry `name` of this folder (one name, no "/").
  Result<File> open_file(std::string_view name, const OpenOptions& options) const;
  // As append_bytes and replace_file_bytes, for the entry `name`.
  Result<void> append_bytes(std::string_view name, std::string_view bytes) const;
  Result<void> replace_file_bytes(std::string_view name, std::string_view bytes) const;
  // The size of the entry `name` (a link is not followed).
  Result<std::uint64_t> entry_size(std::string_view name) const;
  // Renames the entry `from` to `to` (replacing it) within this folder.
  Result<void> rename_entry(std::string_view from, std::string_view to) const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// The file's bytes. Fails when it cannot be opened or read (a directory
// included: EISDIR) or holds more than `limit` bytes (EFBIG).
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// The file's bytes, as read_file_bytes gives them, and the stamp of the file
// they were read from.
struct StampedBytes {
  std::string bytes;
  FileStamp stamp;
};
Result<StampedBytes> read_stamped_file(const std::filesystem::path& path,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

// The stamp of the file `path` names (links followed).
Result<FileStamp> file_stamp(const std::filesystem::path& path);

// Replaces the file's content with `bytes` (created when missing).
Result<void> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file with a new one holding `bytes`: written to a fresh,
// exclusively created file beside it, then renamed over it, so readers never
// see half a file and a link at `path` is replaced, not followed. On a failure
// the temporary file is removed.
Result<void> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// True when `path` is a directory (links followed) owned by the current user.
bool is_own_directory(const std::filesystem::path& path);

// Copies `from` over `to` (created or replaced) with `from`'s permission bits.
// A directory is not copied (EISDIR).
Result<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `bytes` to `path` (created when missing) with a single append-mode
// write, so that concurrent writers never interleave inside it. Whole or not
// at all: a write that fails part-way is cut back off.
Result<void> append_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmar::platform::os
