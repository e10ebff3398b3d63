// What every child the shell forks gets before it becomes its program,
// whichever fork made it: a child started through process.h (the backend,
// the engine) or the relauncher.
#pragma once

namespace velmar::platform::os {

// Between fork and exec; async-signal-safe. The shell's signal handlers go
// back to the default, and so does an ignored SIGPIPE, which would make the
// program's writes to a closed pipe fail silently forever; every descriptor
// above the standard streams closes at exec (what the shell opened is
// close-on-exec already; this also covers a library's descriptor); the user's
// umask comes back; last, no signal stays blocked.
void reset_child_for_exec() noexcept;

}  // namespace velmar::platform::os
