// Only one copy of the shell runs at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/os/instance.h"

namespace velmar::lib {

struct InstanceLocked {
  platform::os::LockedFile file;
};
struct AnotherInstance {};
struct InstanceLockError {
  std::string error;
};
using InstanceLockOutcome = std::variant<InstanceLocked, AnotherInstance, InstanceLockError>;

// Takes the exclusive lock on `instance.lock` in `config_dir`; with the lock
// held, a previous run's marker naming a live copy of this program still
// counts as another instance.
InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& config_dir,
                                          const std::filesystem::path& session_marker);

// True when process `pid` runs an executable with the running shell's file
// name, compared with ASCII case folding. Every failure gives false.
bool is_same_app_running(std::uint32_t pid);

}  // namespace velmar::lib
