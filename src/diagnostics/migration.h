// Start-up resolution of the application directories and the one-time copy of
// the legacy directory's files into the native location. Runs first in the run
// function, on the main thread, before any other thread or child exists: it
// sets VELMAR_CONFIG and VELMAR_LOG_DIR, which every later lookup and every
// child inherit.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace velmar::diagnostics {

// Copied from the legacy directory, in this order.
inline constexpr std::array<std::string_view, 5> kMigratedFiles = {
    "config.json",      "mcp-tokens.json", "mcp-tools-cache.json", "field-options-decisions.json",
    "usage-stats.json",
};

// Never fails. Logs "app_paths_resolved", or "app_paths_unresolved" without
// APPDATA, and "config_migrated" when it copied.
void resolve_app_paths();

// Copies every regular file directly inside `from` into `to` (created with its
// parents), replacing files of the same name. Folders are not descended into;
// every failure is ignored, and nothing is created when `from` cannot be read.
void copy_dir_files(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmar::diagnostics
