// Where the shell keeps its own files, and how it reads its product variables.
// Nothing here is cached: the environment is read again on every call, so the
// variables set at start-up take effect for every later call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// LOCALAPPDATA/<identifier>/logs, or nothing when LOCALAPPDATA is unset.
std::optional<std::filesystem::path> native_log_dir();

}  // namespace velmar::diagnostics
