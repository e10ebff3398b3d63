/*
 * Decides how the shell finds and starts programs. `clean_search_path` keeps only the absolute
 * PATH entries, or falls back to /bin:/usr/bin. `program_candidates` turns a program name into the
 * ordered list of full paths to try. `exec_first_candidate` execve's each candidate in turn and
 * stops at the first failure that is not simple absence. `child_working_dir` picks the first home
 * directory that `open_trusted_directory` accepts, else "/".
 */
#include "platform/os/program_search.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/os/env.h"
#include "platform/os/trust.h"

namespace velmar::platform::os {
namespace {

// Errors that say "nothing runnable here", after which the search goes on.
bool nothing_here(int error) noexcept {
  // These mean the path leads to nothing runnable, so the next candidate is tried.
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENAMETOOLONG ||
         error == ELOOP;
}

constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

}  // namespace

std::string clean_search_path() {
  const char* search = std::getenv("PATH");
  // An unset PATH is treated as empty and so ends up as the default.
  const std::string_view path = search != nullptr ? search : "";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    // With no colon left, `colon - start` still reaches past the end, so the last entry runs to
    // the end of the text; relative and empty entries are dropped, so "/usr/bin::bin:/opt" becomes
    // "/usr/bin:/opt".
    const std::string_view entry = path.substr(start, colon - start);
    if (entry.starts_with('/')) {
      if (!out.empty()) out.push_back(':');
      out.append(entry);
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out.empty() ? std::string(kDefaultSearchPath) : out;
}

// Overwrites the shell's own PATH, so lookups made afterwards by this process see only absolute
// entries.
void start_shell_with_clean_search_path() {
  ::setenv("PATH", clean_search_path().c_str(), 1);
}

std::filesystem::path child_working_dir() {
  std::vector<std::filesystem::path> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    homes.emplace_back(home);
  // HOME is tried first, then the user database entry, and each only when absolute.
  if (auto entry = user_database_home(); entry && entry->is_absolute()) homes.push_back(*entry);
  for (const auto& home : homes) {
    if (open_trusted_directory(home).has_value()) return home;
  }
  return "/";
}

std::vector<std::string> program_candidates(const std::string& program) {
  namespace fs = std::filesystem;
  auto absolute = [](const fs::path& path) {
    std::error_code ec;
    auto made = fs::absolute(path, ec);
    return ec ? path.native() : made.native();
  };
  // A name containing a slash is not searched; it is made absolute, or kept as given when that
  // fails.
  if (program.find('/') != std::string::npos) return {absolute(program)};
  // No candidates, so `exec_first_candidate` reports ENOENT.
  if (program.empty()) return {};
  const std::string path = clean_search_path();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    out.push_back((fs::path(path.substr(start, colon - start)) / program).native());
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

int exec_first_candidate(const std::vector<std::string>& candidates, char* const* argv,
                         char* const* envp) noexcept {
  // ENOENT is what an empty list reports.
  int error = ENOENT;
  bool refused = false;
  for (const auto& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    // execve returns only when it fails, so errno always holds its failure here.
    error = errno;
    // A candidate that exists but cannot be run is remembered while the search goes on.
    if (error == EACCES) {
      refused = true;
      continue;
    }
    // Any other error, such as ENOEXEC or E2BIG, ends the search and is reported.
    if (!nothing_here(error)) break;
  }
  // If /bin/x cannot be run (EACCES) and /usr/bin/x does not exist (ENOENT), EACCES is reported
  // rather than the last ENOENT.
  if (refused && nothing_here(error)) error = EACCES;
  return error;
}

}  // namespace velmar::platform::os
