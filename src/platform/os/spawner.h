// The spawning thread: every child of the shell is forked from this one
// thread, which lives as long as the shell, and set up in the child between
// fork and exec (standard streams, process group, signals, descriptors,
// working directory, umask). For the child handle (process.cpp) only.
#pragma once

#include "platform/os/fd.h"
#include "platform/os/os_error.h"
#include "platform/os/process.h"

namespace velmar::platform::os {

// A child just started: its id (it leads a process group of that id) and the
// shell's ends of its output pipes (none when its output is inherited).
struct StartedChild {
  int pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Starts the child `options` describe. The error is the one of the step that
// failed, in the shell or in the child before its program started.
Result<StartedChild> start_child(const SpawnOptions& options);

}  // namespace velmar::platform::os
