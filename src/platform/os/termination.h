// Holding on to a request to quit (SIGTERM, SIGINT, SIGHUP) that comes before
// the event loop, or a start-up message box, can answer it with a clean exit.
#pragma once

namespace velmar::platform::os {

// From now on a termination signal is only noted, not acted on. Call first
// thing in main, before the session marker is written: a quit asked during
// start-up would otherwise end the process and leave the marker, which the
// next start reports as a crash. (Masking the signals would not do: libraries
// start threads of their own before main, and the signal goes to any thread
// that does not block it.)
void defer_termination_signals();

// Once the event loop's (or a message box's) own handlers are installed: the
// signal noted meanwhile, if any, is raised again so that they handle it.
void replay_deferred_termination();

}  // namespace velmar::platform::os
