#include "platform/os/program_search.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velmar::platform::os {
namespace {

// Errors that say "nothing runnable here", after which the search goes on.
bool nothing_here(int error) noexcept {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENAMETOOLONG ||
         error == ELOOP;
}

}  // namespace

std::vector<std::string> program_candidates(const std::string& program) {
  namespace fs = std::filesystem;
  auto absolute = [](const fs::path& path) {
    std::error_code ec;
    auto made = fs::absolute(path, ec);
    return ec ? path.native() : made.native();
  };
  if (program.find('/') != std::string::npos) return {absolute(program)};
  if (program.empty()) return {};
  const char* search = std::getenv("PATH");
  const std::string_view path = search != nullptr ? search : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    const std::string_view entry = path.substr(start, colon - start);
    // An empty or relative entry names the working directory or a folder in
    // it, wherever the shell was started from (a shared folder, say): a
    // program planted there must not run as the backend's interpreter or the
    // engine.
    if (entry.starts_with('/')) out.push_back((fs::path(entry) / program).native());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

int exec_first_candidate(const std::vector<std::string>& candidates, char* const* argv,
                         char* const* envp) noexcept {
  int error = ENOENT;
  bool refused = false;
  for (const auto& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    error = errno;
    if (error == EACCES) {
      refused = true;
      continue;
    }
    if (!nothing_here(error)) break;
  }
  if (refused && nothing_here(error)) error = EACCES;
  return error;
}

}  // namespace velmar::platform::os
