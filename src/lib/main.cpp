#include "lib/run.h"
#include "platform/app.h"
#include "platform/os/termination.h"

int main(int argc, char** argv) {
  // Before the session marker is written: a quit asked by the session then
  // waits for the event loop, which exits cleanly, instead of ending the
  // process and leaving the marker, which the next start would report as a crash.
  velmar::platform::os::defer_termination_signals();
  velmar::platform::set_process_arguments(argc, argv);
  velmar::lib::shell_entry();
}
