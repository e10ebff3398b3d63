#include "diagnostics/migration.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "app_config/identity.h"
#include "common/text.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "platform/os/env.h"
#include "platform/os/files.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using nlohmann::json;

// "Exists" as the metadata can be read (a dangling link does not exist).
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

fs::path legacy_dir() {
  if (auto xdg = os::env_raw("XDG_CONFIG_HOME")) {
    return fs::path(*xdg) / std::string(kLegacyDirName);
  }
  return home_dir() / ".config" / std::string(kLegacyDirName);
}

// The shell's own folder, checked and then there to copy into.
bool ready_to_fill(const fs::path& dir) {
  return prepare_app_folder(dir, false).has_value() && os::is_own_directory(dir);
}

bool copy_one(const fs::path& from, const fs::path& to) {
  return os::copy_regular_file(from, to).has_value();
}

void log_resolved(const json& config_dir_text, const json& migrated_files,
                  std::string_view source) {
  log_shell_event("info", "app_paths_resolved",
                  {{"config_dir", config_dir_text},
                   {"log_dir", text::path_text(log_dir())},
                   {"migrated_files", migrated_files},
                   {"source", std::string(source)}});
}

}  // namespace

void resolve_app_paths() {
  // Case A: an explicit configuration file, whatever its value.
  if (auto explicit_config = env_var_with_legacy_prefix("VELMAR_CONFIG")) {
    const auto parent = path_parent(fs::path(*explicit_config));
    log_resolved(parent ? json(text::path_text(*parent)) : json(nullptr), nullptr, "explicit_env");
    return;
  }

  // Case B: no APPDATA, so no native location to resolve.
  const auto appdata = os::env_raw("APPDATA");
  if (!appdata) {
    log_shell_event("warn", "app_paths_unresolved", {{"reason", "no_home_dir"}});
    return;
  }

  // Case C: native.
  const fs::path native = fs::path(*appdata) / std::string(app_config::kApplicationIdentifier);
  const fs::path legacy = legacy_dir();
  const auto native_logs = native_log_dir();

  std::error_code ec;
  const bool migrate = !metadata_readable(native / "config.json") &&
                       metadata_readable(legacy / "config.json") && ready_to_fill(native);

  std::optional<int> copied;
  if (migrate) {
    int count = 0;
    for (const std::string_view name : kMigratedFiles) {
      if (copy_one(legacy / name, native / name)) ++count;
    }
    if (native_logs) {
      copy_dir_files(legacy / "logs", *native_logs);
      copy_dir_files(legacy / "crash", *native_logs / "crash");
    }
    copied = count;
    // Written before the variables change, so into the log directory of this moment.
    log_shell_event(
        "info", "config_migrated",
        {{"files", count}, {"from", text::path_text(legacy)}, {"to", text::path_text(native)}});
  }

  os::set_env("VELMAR_CONFIG", (native / "config.json").native());
  if (native_logs) os::set_env("VELMAR_LOG_DIR", native_logs->native());

  log_resolved(text::path_text(native), copied ? json(*copied) : json(nullptr),
               copied ? "native_migrated" : "native");
}

void copy_dir_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  if (!ready_to_fill(to)) return;
  // A failed step ends the listing (the iterator becomes the end).
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // A link is not a file of this folder; following it could copy anything.
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    copy_one(it->path(), to / it->path().filename());
  }
}

}  // namespace velmar::diagnostics
