// Whether a file the shell reads or runs can have been put there by someone
// else. A path is trusted when every part of it (each folder, each link on the
// way, the file itself) belongs to this user or root, and no folder on the way
// lets other users change its entries; a folder with the sticky bit, such as
// /tmp, lets others add entries of their own but not touch this user's, so it
// counts as safe on the way (OpenSSH applies the same rule to its files).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmar::platform::os {

// Why a path is not trusted.
struct Untrusted {
  // The path that was asked about.
  std::filesystem::path path;
  // What is wrong and with which part, e.g. "the folder /tmp/x is writable by
  // other users".
  std::string reason;
  // The error number when a part could not be examined (ENOENT: a part is
  // missing), else 0.
  int error = 0;

  // "{path} is not safe to use: {reason}".
  std::string text() const;
  // A part of the path does not exist (nothing there to trust yet).
  bool is_missing() const;
};

// Checks `path` (made absolute against the working directory) part by part,
// following links as the system would and checking each link too. The last
// part itself may not be writable by anyone but its owner, sticky or not.
std::expected<void, Untrusted> check_trusted_path(const std::filesystem::path& path);

}  // namespace velmar::platform::os
