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

// The marker's `pid` when it is usable: a non-negative integer below 2^32,
// written without fraction or exponent.
std::optional<std::uint32_t> session_marker_pid(const std::filesystem::path& session_marker);

}  // namespace velmar::lib
