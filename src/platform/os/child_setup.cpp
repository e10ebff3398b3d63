#include "platform/os/child_setup.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/os/umask.h"

namespace velmar::platform::os {

void reset_child_for_exec() noexcept {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool ignored = current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO);
    const bool defaulted = current.sa_handler == SIG_DFL && !(current.sa_flags & SA_SIGINFO);
    if (defaulted || (ignored && signal != SIGPIPE)) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    ::sigaction(signal, &reset, nullptr);
  }

  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }

  // The shell keeps its own files private; a child creates with the user's umask.
  restore_user_umask();

  // Only now: a signal let through earlier would have met the shell's handlers.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace velmar::platform::os
