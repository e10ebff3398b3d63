// Where the shell keeps its own files, and how it reads its product variables.
// Nothing here is cached: the environment is read again on every call, so the
// variables set at start-up take effect for every later call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/trust.h"

namespace velmar::diagnostics {

inline constexpr std::string_view kProductPrefix = "VELMAR_";
inline constexpr std::string_view kLegacyPrefix = "VI_VIVUROVAD_";
// Folder name the shell used before it had its own identifier; still the last resort.
inline constexpr std::string_view kLegacyDirName = "vi-vivurovad";

// The variable's raw value (set-but-empty counts as set). An unset VELMAR_X
// falls back to VI_VIVUROVAD_X; other names never fall back.
std::optional<std::string> env_var_with_legacy_prefix(std::string_view name);

// HOME, else USERPROFILE, else the temporary directory; raw values, empty counts.
std::filesystem::path home_dir();

// The path without its last component. A path whose last component is not a
// name, "." or ".." (an empty path, a root alone) has no parent; a bare name
// has the empty path as parent. Trailing separators are ignored.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// Configuration files, the instance lock and config backups.
std::filesystem::path config_dir();
// The event log, the children's output logs and the front-end fallback log.
std::filesystem::path log_dir();
// Crash reports and the session marker.
std::filesystem::path crash_dir();
// The folder a writer writes into: made when missing (0700) and checked on
// its open descriptor (os::open_trusted_directory); files go through it.
std::expected<platform::os::Directory, platform::os::Untrusted> open_app_folder(
    const std::filesystem::path& dir);
// Makes one of the shell's folders private before anything is written there:
// created 0700 with its missing parents, or made 0700 when it is the user's
// own; `named` (the user chose it) is checked but never re-moded, as it may be
// a folder they keep for other things. A folder that another user holds or
// can swap (a link to theirs, or below a folder others may write to) is
// refused with a text naming it and why, and nothing is made in it. A folder
// that cannot be made for an ordinary reason (a file of the user's in the
// way) is not refused here: its writers meet that failure as they always do.
std::expected<void, std::string> prepare_app_folder(const std::filesystem::path& dir, bool named);
// prepare_app_folder for every folder the shell writes to: the config, log
// and crash folders (named when VELMAR_CONFIG or VELMAR_LOG_DIR chose them),
// then the app's data and cache folders and WebKit's folders in them. All are
// checked before any is made; the first refusal is returned and the start
// refused as a whole, rather than some writers using the folder and others not.
std::expected<void, std::string> prepare_app_folders();

// LOCALAPPDATA/<identifier>/logs, or nothing when LOCALAPPDATA is unset.
std::optional<std::filesystem::path> native_log_dir();

}  // namespace velmar::diagnostics
