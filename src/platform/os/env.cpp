#include "platform/os/env.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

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

std::filesystem::path temp_dir() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace velmar::platform::os
