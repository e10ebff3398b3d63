// Configuration reset: moves the backend's config.json aside under a
// time-stamped backup name and deletes the MCP tools cache and token file.
//
// Backup names have a resolution of one second. A backup never replaces an
// earlier one (it holds the configuration the user had): a taken name gets a
// counter, "config.json.bak-YYYYMMDD-HHMMSS_001" and up, which sorts after the
// plain name and before the next second's.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::diagnostics {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kConfigBackupPrefix = "config.json.bak-";
inline constexpr std::string_view kMcpToolsCacheFileName = "mcp-tools-cache.json";
inline constexpr std::string_view kMcpTokensFileName = "mcp-tokens.json";
// Counted backup names tried per second before the reset gives up.
inline constexpr unsigned kMaxSameSecondBackups = 9999;

struct ResetResult {
  // Full path of the backup as text; nothing when there was no config.json.
  std::optional<std::string> backup;
  // Bare names of the deleted files, in deletion order.
  std::vector<std::string> removed;

  bool operator==(const ResetResult&) const = default;
};

// Error: "back up config.json: {message} (os error {n})" when config.json
// exists but cannot be moved; nothing is deleted or logged then.
std::expected<ResetResult, std::string> reset_app_config();

// The same with the stamp's time given.
std::expected<ResetResult, std::string> reset_app_config_at(
    std::chrono::system_clock::time_point now);

// The record the page receives: {"backup": text or null, "removed": [...]}.
nlohmann::ordered_json to_json(const ResetResult& result);

}  // namespace velmar::diagnostics
