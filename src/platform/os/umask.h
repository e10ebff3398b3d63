// The process-wide file-creation mask: the shell keeps what it creates
// private, and its children get the mask the user started it with.
#pragma once

namespace velmar::platform::os {

// From here on, whatever this process and its libraries create (WebKit's
// folders and databases among them, and what WebKit's own processes create)
// is closed to group and others, whatever umask the shell was started with.
// Children started through process.h get the user's umask back. Called once,
// first thing, before any other thread exists.
void keep_created_files_private();

// Puts back the umask the shell was started with. Safe between fork and exec.
void restore_user_umask() noexcept;

}  // namespace velmar::platform::os
