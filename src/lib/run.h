// The shell's spine: prepares everything, then hands the main thread to the event loop.
#pragma once

namespace velmar::lib {

// The process entry: runs `run` and nothing else.
[[noreturn]] void shell_entry();

// Never returns: the process ends inside it.
[[noreturn]] void run();

}  // namespace velmar::lib
