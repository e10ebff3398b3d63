#include "platform/os/relaunch.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "platform/os/child_setup.h"

namespace velmar::platform::os {

Result<std::uint32_t> start_after_exit(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  // Blocked across the fork, so a quit signal sent at once waits for the
  // child's own dispositions instead of reaching the shell's handlers there.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::fork();
  if (child != 0) {
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) return std::unexpected(Error(fork_error, "start " + program + " after exit"));
    return static_cast<std::uint32_t>(child);
  }

  // From here on async-signal-safe calls only. The shell's quit handlers only
  // take note for an event loop the child does not have: a quit must end it.
  reset_child_for_exec();
  const timespec step{0, 20 * 1000 * 1000};
  while (::getppid() == parent) ::nanosleep(&step, nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace velmar::platform::os
