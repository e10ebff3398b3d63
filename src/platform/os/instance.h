// What the single-instance check needs from the system: an exclusive,
// non-blocking lock on a file, and a look at which program a process runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/files.h"

namespace velmar::platform::os {

// An open file holding an exclusive lock; unlocked and closed when destroyed.
class LockedFile {
 public:
  explicit LockedFile(File file) : file_(std::move(file)) {}
  LockedFile(LockedFile&& other) noexcept = default;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  ~LockedFile();

 private:
  File file_;
};

// Opens `path` for reading and writing (created when missing, never
// truncated) and takes an exclusive lock without waiting. Nothing when
// another process holds the lock; an error on any other failure. A file that
// other users could open (left so by an earlier version, or not the user's)
// is first replaced by a new private one: someone holding the old one open
// cannot keep the shell from starting.
Result<std::optional<LockedFile>> lock_file_exclusive(const std::filesystem::path& path);

// The file name of the executable that process `pid` runs, when it can be read.
std::optional<std::string> process_executable_name(std::uint32_t pid);

}  // namespace velmar::platform::os
