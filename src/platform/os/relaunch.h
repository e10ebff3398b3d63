// Starting a program once the shell itself has ended, for a restart: the new
// copy takes what this one still holds (the instance lock, the tray).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/os_error.h"

namespace velmar::platform::os {

// Starts `program` with `args` (its own name first) once this process has
// ended. A forked child waits for this process to be gone, keeps only the
// standard streams and becomes the program. A quit signal (SIGTERM, SIGINT,
// SIGHUP) to the waiting child ends it and nothing is started. Returns the
// waiting child's id; fails when it could not be forked.
Result<std::uint32_t> start_after_exit(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace velmar::platform::os
