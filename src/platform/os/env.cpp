/*
 * Resolves per-application folders from the environment and the user database. Data and cache
 * folders try the XDG variable, then $HOME, then the password entry, each joined with the
 * application identifier. The webview folders build on these and fall back to the temporary
 * directory when nothing resolves. Every call reads the environment again, so set_env and
 * unset_env affect later results.
 */
#include "platform/os/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app_config/identity.h"

namespace velmar::platform::os {

std::optional<std::string> env_raw(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) {
  ::unsetenv(std::string(name).c_str());
}

std::optional<std::filesystem::path> user_database_home() {
  // sysconf gives -1 when there is no fixed limit, and 16384 is used then. On ERANGE the buffer
  // doubles while under 1 MiB (16384 reaches 1048576 after six doublings). Past that, or on
  // another error, found stays null and nothing is returned.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

namespace {

// An XDG base folder: the variable when set and not empty, else `fallback`
// under the home folder. Read anew on every call.
std::optional<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
  std::optional<std::filesystem::path> base;
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    base = std::filesystem::path(value);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / fallback;
  } else if (auto entry = user_database_home()) {
    base = *entry / fallback;
  }
  if (base) *base /= std::string(app_config::kApplicationIdentifier);
  return base;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> app_cache_dir() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path temp_dir() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::filesystem::path data_dir_or_temp() {
  // value_or evaluates temp_dir() even when the data folder resolves.
  return app_data_dir().value_or(temp_dir());
}

std::filesystem::path webview_data_dir() {
  return data_dir_or_temp() / "webview";
}

std::filesystem::path webview_cache_dir() {
  // With no cache folder this is "cache/webview" under data_dir_or_temp, e.g.
  // $TMPDIR/cache/webview when nothing resolves.
  return app_cache_dir().value_or(data_dir_or_temp() / "cache") / "webview";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  // A failure to read the link gives an empty path instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace velmar::platform::os
