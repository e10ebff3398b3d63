// Raw process environment, the user's folders, temporary directory and the
// executable's own path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::platform::os {

// The variable's raw bytes; set-but-empty gives an empty string, unset gives nothing.
std::optional<std::string> env_raw(std::string_view name);

// Sets or removes a variable of this process (children inherit it).
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// The current user's home folder from the user database, or nothing when the
// user has no entry (or an empty home).
std::optional<std::filesystem::path> user_database_home();

// The application's data folder: $XDG_DATA_HOME (else the home folder's
// .local/share) joined with the application identifier; nothing when there is
// neither the variable nor a home folder ($HOME, else the user database).
std::optional<std::filesystem::path> app_data_dir();
// The application's cache folder: $XDG_CACHE_HOME (else the home folder's
// .cache) joined with the application identifier; nothing as above.
std::optional<std::filesystem::path> app_cache_dir();

// The system's temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// app_data_dir, else the temporary directory (which is not the shell's own).
std::filesystem::path data_dir_or_temp();
// Where WebKit keeps the page's storage and its cache: a folder of the
// shell's own in the data folder and in the cache folder (when neither can
// be resolved, in the temporary directory's "cache" folder).
std::filesystem::path webview_data_dir();
std::filesystem::path webview_cache_dir();

// Full path of the running executable.
std::filesystem::path executable_path();

}  // namespace velmar::platform::os
