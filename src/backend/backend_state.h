// Managed state of the backend supervisor: the child, its connection record,
// how it was launched, and the flags that coordinate the threads acting on it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/launch.h"
#include "backend/runtime_info.h"
#include "common/poison_mutex.h"
#include "common/time.h"
#include "diagnostics/crash_reports.h"
#include "platform/os/process.h"

namespace velmar::backend {

// Whether one backend child has ended, as its exit watch saw it. Guarded by
// the `info` lock of the state.
struct ChildLife {
  bool ended = false;
};

// `child`, `info` and `launch` each have a lock of their own, taken for one
// short step and never two at a time. `restart_lock` serialises whoever
// starts a backend: the manual restart for its whole run, the supervisor for
// each attempt of its restart policy.
struct BackendState : std::enable_shared_from_this<BackendState> {
  explicit BackendState(time::Clock& clock = time::system_clock(),
                        std::function<bool()> quitting = &diagnostics::quitting)
      : clock(clock), quitting(std::move(quitting)) {}

  // True while a supervisor thread runs; the thread holds its own reference.
  // Set by the supervisor's starter and cleared by the supervisor itself, both
  // under `restart_lock`.
  std::shared_ptr<std::atomic<bool>> supervisor_running =
      std::make_shared<std::atomic<bool>>(false);

  PoisonMutex child_lock{"backend state"};
  std::optional<platform::os::ChildProcess> child;
  // The stored child's life (under the child lock).
  std::shared_ptr<ChildLife> child_life;

  // Called with the child lock held: stores a newly started child, ending
  // one stored before, and watches for its end. The moment it ends, a
  // record of it is cleared (and none is stored after), so the page's
  // requests stop going to its port before the supervisor's next look: a
  // freed port may be taken by anyone. Gives the child's life.
  std::shared_ptr<ChildLife> adopt_child(platform::os::ChildProcess started);

  PoisonMutex info_lock{"backend state"};
  std::optional<BackendInfo> info;
  // The life of the child whose record `info` is (under the info lock).
  std::shared_ptr<ChildLife> info_life;
  // Notified whenever a record is stored, so that get_backend_info's waits
  // answer at once rather than at their next look.
  time::Wakeup info_stored;

  // Stores the backend's record (replacing any) as the stored child's and
  // wakes its waiters; a record of a child that has already ended is dropped.
  void store_info(BackendInfo record);

  PoisonMutex launch_lock{"backend state"};
  std::optional<LaunchContext> launch;

  std::mutex restart_lock;
  // Held by whoever starts a backend, from its last look at the quitting flag
  // until the new child is stored, and by the stop at quit: the stop either
  // finds the new child or the starter sees the flag and starts nothing.
  std::mutex spawn_lock;
  // A manual restart is under way (read by the supervisor without a lock).
  std::atomic<bool> restarting{false};

  // Every wait and period of the supervisor, the watcher and the restart.
  time::Clock& clock;
  // The shell's quitting flag; tests script it to reach each check.
  std::function<bool()> quitting;
};

}  // namespace velmar::backend
