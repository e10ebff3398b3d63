#include "diagnostics/reset.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "common/time.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;

// Anything at the name, a dangling link included, keeps the name taken. A name
// the system refuses to look up is left to the move, which reports why.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// The first backup name of this second that is not taken. Resets run one at a
// time on the main thread and nothing else writes backups, so the check and
// the move do not race.
fs::path free_backup_path(const fs::path& dir, const std::string& stamp) {
  const std::string base = std::string(kConfigBackupPrefix) + stamp;
  fs::path candidate = dir / base;
  for (unsigned n = 1; name_taken(candidate) && n <= kMaxSameSecondBackups; ++n) {
    candidate = dir / fmt::format("{}_{:03}", base, n);
  }
  return candidate;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::expected<ResetResult, std::string> reset_app_config() {
  return reset_app_config_at(std::chrono::system_clock::now());
}

std::expected<ResetResult, std::string> reset_app_config_at(
    std::chrono::system_clock::time_point now) {
  const fs::path dir = config_dir();
  const std::string stamp = time::file_stamp(now);
  ResetResult result;

  const fs::path config = dir / std::string(kConfigFileName);
  std::error_code ec;
  const auto status = fs::status(config, ec);
  if (!ec && fs::exists(status)) {
    const fs::path backup = free_backup_path(dir, stamp);
    if (name_taken(backup)) {
      return std::unexpected(fmt::format(
          "back up config.json: {}", os_error_text(std::make_error_code(std::errc::file_exists))));
    }
    fs::rename(config, backup, ec);
    if (ec) return std::unexpected(fmt::format("back up config.json: {}", os_error_text(ec)));
    result.backup = text::path_text(backup);
  }

  for (const std::string_view name : {kMcpToolsCacheFileName, kMcpTokensFileName}) {
    const fs::path path = dir / std::string(name);
    // Only files: removing a directory of that name is not deleting the file.
    ec.clear();
    if (fs::is_directory(fs::symlink_status(path, ec))) continue;
    if (fs::remove(path, ec) && !ec) result.removed.emplace_back(name);
  }

  nlohmann::json removed = nlohmann::json::array();
  for (const auto& name : result.removed) removed.push_back(name);
  log_shell_event(
      "warn", "config_reset",
      {{"backup", result.backup ? nlohmann::json(*result.backup) : nullptr}, {"removed", removed}});
  return result;
}

nlohmann::ordered_json to_json(const ResetResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backup"] = result.backup ? nlohmann::ordered_json(*result.backup) : nullptr;
  out["removed"] = result.removed;
  return out;
}

}  // namespace velmar::diagnostics
