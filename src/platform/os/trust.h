// Whether a file the shell reads or runs can have been put there by someone
// else. A path is trusted when every part of it (each folder, each link on the
// way, the file itself) belongs to this user or root, and no folder on the way
// lets other users change its entries; a folder with the sticky bit, such as
// /tmp, lets others add entries of their own but not touch this user's, so it
// counts as safe on the way (OpenSSH applies the same rule to its files).
//
// The walk goes part by part through open descriptors, never through a path
// named again: each part is opened without following it, examined on what was
// opened, and the next part is looked up in that folder. A part swapped for a
// link (or anything else) between two steps is met as what it now is, checked
// as such, and refused when someone else holds it; it is never followed
// unchecked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/os/files.h"

namespace velmar::platform::os {

// Why a path is not trusted.
struct Untrusted {
  // The path that was asked about.
  std::filesystem::path path;
  // What is wrong and with which part, e.g. "the folder /tmp/x is writable by
  // other users".
  std::string reason;
  // The error number when a part could not be examined or made (ENOENT: a
  // part is missing; ENOTDIR: a file stands where a folder is needed), else
  // 0: another user holds a part or can change it.
  int error = 0;

  // "{path} is not safe to use: {reason}".
  std::string text() const;
  // A part of the path does not exist (nothing there to trust yet).
  bool is_missing() const;
  // Another user holds or can change a part: not an ordinary failure such as
  // a missing part or a file of the user's own in the way.
  bool is_held_by_others() const { return error == 0; }
};

// Checks `path` (made absolute against the working directory) part by part,
// following links as the system would and checking each link too. The last
// part itself may not be writable by anyone but its owner, sticky or not.
std::expected<void, Untrusted> check_trusted_path(const std::filesystem::path& path);

// How open_trusted_directory treats the folder it is asked for.
struct FolderOptions {
  // Make the missing folders on the way, private to the user (0700), each in
  // the folder just checked.
  bool create = false;
  // The shell's own folder: when it lets others in, it is closed to them
  // (the user's own bits stay). Otherwise such a folder is refused: the user
  // may keep it for other things, so it is not re-moded.
  bool make_private = false;
};

// The folder `dir` (made absolute against the working directory), reached by
// the same walk as check_trusted_path and open: a folder of this user's own
// that others cannot change, checked on the descriptor it is handed back
// with. Files written through the Directory stay in that folder, whatever is
// done to its path afterwards.
std::expected<Directory, Untrusted> open_trusted_directory(const std::filesystem::path& dir,
                                                           const FolderOptions& options = {});

}  // namespace velmar::platform::os
