/*
 * Keeps the shell to one running instance: an exclusive lock on instance.lock in the config folder
 * comes first, then the pid in the session marker is checked. A free lock is still refused when
 * that pid belongs to a process whose executable name matches this one's, ignoring ASCII case.
 */
#include "lib/instance.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/paths.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace velmar::lib {

bool is_same_app_running(std::uint32_t pid) {
  const auto own = platform::os::executable_path().filename();
  if (own.empty()) return false;
  const auto other = platform::os::process_executable_name(pid);
  if (!other) return false;
  const std::string own_name = text::path_text(own);
  const std::string other_name = text::lossy_utf8(*other);
  // Comparing sizes first and then ASCII lower-case means "App" matches "app", while non-ASCII
  // letters match only in the same case.
  return own_name.size() == other_name.size() &&
         text::ascii_lower(own_name) == text::ascii_lower(other_name);
}

InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& config_dir,
                                          const std::filesystem::path& session_marker) {
  // Made and checked on its descriptor, as every folder of the shell's is.
  if (auto made = diagnostics::open_app_folder(config_dir); !made) {
    return InstanceLockError{made.error().reason};
  }
  auto locked = platform::os::lock_file_exclusive(config_dir / "instance.lock");
  if (!locked) return InstanceLockError{locked.error().text()};
  if (!locked->has_value()) return AnotherInstance{};

  const auto pid = diagnostics::read_session_marker_pid(session_marker);
  // A marker that is missing or names this very process cannot mean another instance, so the lock
  // is kept.
  if (!pid || *pid == platform::os::current_pid()) return InstanceLocked{std::move(**locked)};
  if (is_same_app_running(*pid)) return AnotherInstance{};  // the lock is released here
  return InstanceLocked{std::move(**locked)};
}

}  // namespace velmar::lib
