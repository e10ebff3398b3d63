#include "diagnostics/paths.h"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

#include "app_config/identity.h"
#include "common/text.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/trust.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;

// A product variable with the legacy fallback, usable only when it is valid UTF-8.
std::optional<std::string> valid_product_var(std::string_view name) {
  auto value = env_var_with_legacy_prefix(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string refusal(const fs::path& dir, const os::Untrusted& untrusted) {
  return fmt::format("Velmar cannot keep its files in {}: {}.", text::path_text(dir),
                     untrusted.reason);
}

}  // namespace

std::expected<os::Directory, os::Untrusted> open_app_folder(const fs::path& dir) {
  return os::open_trusted_directory(dir, {.create = true});
}

std::expected<void, std::string> prepare_app_folder(const fs::path& dir, bool named) {
  auto opened = os::open_trusted_directory(dir, {.create = true, .make_private = !named});
  if (opened || !opened.error().is_held_by_others()) return {};
  return std::unexpected(refusal(dir, opened.error()));
}

std::expected<void, std::string> prepare_app_folders() {
  const auto config_var = valid_product_var("VELMAR_CONFIG");
  const bool config_named = config_var && path_parent(fs::path(*config_var)).has_value();
  const bool log_named = valid_product_var("VELMAR_LOG_DIR").has_value();
  struct Folder {
    fs::path dir;
    bool named;
  };
  std::vector<Folder> folders{
      {config_dir(), config_named}, {log_dir(), log_named}, {crash_dir(), false}};
  // WebKit's data and cache, the runtime files and the engine's folders.
  if (const auto data = os::app_data_dir()) folders.push_back({*data, false});
  if (const auto cache = os::app_cache_dir()) folders.push_back({*cache, false});
  folders.push_back({os::webview_data_dir(), false});
  folders.push_back({os::webview_cache_dir(), false});
  // All are looked at before any is made: a start refused for one folder
  // leaves no empty folders of the shell's behind in the others.
  for (const auto& folder : folders) {
    auto there = os::open_trusted_directory(folder.dir, {.make_private = !folder.named});
    if (!there && there.error().is_held_by_others()) {
      return std::unexpected(refusal(folder.dir, there.error()));
    }
  }
  for (const auto& folder : folders) {
    if (auto prepared = prepare_app_folder(folder.dir, folder.named); !prepared) return prepared;
  }
  return {};
}

std::optional<std::string> env_var_with_legacy_prefix(std::string_view name) {
  if (auto value = os::env_raw(name)) return value;
  if (!name.starts_with(kProductPrefix)) return std::nullopt;
  std::string legacy(kLegacyPrefix);
  legacy += name.substr(kProductPrefix.size());
  return os::env_raw(legacy);
}

fs::path home_dir() {
  if (auto home = os::env_raw("HOME")) return fs::path(*home);
  if (auto profile = os::env_raw("USERPROFILE")) return fs::path(*profile);
  // The shared temporary folder is the last resort only: any local user can
  // plant folders and links there.
  if (auto home = os::user_database_home()) return *home;
  return os::temp_dir();
}

std::optional<fs::path> path_parent(const fs::path& path) {
  const std::string& s = path.native();
  std::size_t root = 0;
  while (root < s.size() && s[root] == '/') ++root;

  // Component spans; "." only counts as the first component of a relative
  // path, elsewhere it does not move the position ("a/./b" is "a/b").
  struct Span {
    std::size_t begin, end;
  };
  std::vector<Span> parts;
  for (std::size_t i = root; i < s.size();) {
    const std::size_t slash = s.find('/', i);
    const std::size_t end = slash == std::string::npos ? s.size() : slash;
    const std::string_view part(s.data() + i, end - i);
    const bool leading = root == 0 && parts.empty() && i == 0;
    if (!part.empty() && (part != "." || leading)) parts.push_back({i, end});
    i = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return fs::path(s.substr(0, root));
  return fs::path(s.substr(0, parts[parts.size() - 2].end));
}

fs::path config_dir() {
  if (auto config = valid_product_var("VELMAR_CONFIG")) {
    if (auto parent = path_parent(fs::path(*config))) return *parent;
  }
  if (auto appdata = os::env_raw("APPDATA")) {
    return fs::path(*appdata) / std::string(app_config::kApplicationIdentifier);
  }
  return home_dir() / ".config" / std::string(kLegacyDirName);
}

fs::path log_dir() {
  if (auto dir = valid_product_var("VELMAR_LOG_DIR")) return fs::path(*dir);
  return config_dir() / "logs";
}

fs::path crash_dir() {
  if (auto dir = valid_product_var("VELMAR_LOG_DIR")) return fs::path(*dir) / "crash";
  return config_dir() / "crash";
}

std::optional<fs::path> native_log_dir() {
  auto local = os::env_raw("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return fs::path(*local) / std::string(app_config::kApplicationIdentifier) / "logs";
}

}  // namespace velmar::diagnostics
