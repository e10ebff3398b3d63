#include "platform/os/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/panic.h"
#include "platform/os/child_setup.h"
#include "platform/os/fatal_signals.h"
#include "platform/os/program_search.h"
#include "platform/os/thread.h"

extern char** environ;

namespace velmar::platform::os {
namespace {

// The shell's environment with the additions applied, as NAME=VALUE strings.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  // Searches the child makes itself take the shell's clean path too.
  if (!vars.contains("PATH")) order.push_back("PATH");
  vars["PATH"] = clean_search_path();
  for (const auto& [name, value] : extra) {
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// What the child needs between fork and exec, all prepared beforehand: from
// fork to exec the child may only make async-signal-safe calls.
struct SpawnPlan {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  // Absolute paths tried in order, as the program search would.
  std::vector<std::string> candidates;
  std::optional<std::filesystem::path> working_dir;
  // Descriptors (3 or above) put in place as standard streams; -1 keeps the shell's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct SpawnOutcome {
  pid_t pid = -1;
  int error = 0;
};

// A descriptor below 3 would be clobbered by the standard streams set up in
// the child: move it above them.
Result<void> above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(Error::last("move a descriptor"));
  fd.reset(moved);
  return {};
}

// A pipe whose write end can be put in place as a child's output.
Result<Pipe> output_pipe() {
  auto pipe = open_pipe();
  if (!pipe) return pipe;
  if (auto moved = above_standard_streams(pipe->write); !moved)
    return std::unexpected(moved.error());
  return pipe;
}

[[noreturn]] void report_and_exit(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only, then exec. Reports
// the failing step's error number through `report` and ends.
[[noreturn]] void exec_child(const SpawnPlan& plan, char* const* argv, char* const* envp,
                             pid_t parent, int report) {
  auto fail = [report](int code) { report_and_exit(report, code); };
  // Killed when the shell ends, however it ends: the forking thread lives as
  // long as the shell. A shell already gone before this call is caught below.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // A group of its own, so that it is stopped together with whatever it starts.
  if (::setpgid(0, 0) != 0) fail(errno);

  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && ::dup2(sources[i], targets[i]) < 0) fail(errno);
  }
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail(errno);
  reset_child_for_exec();

  report_and_exit(report, exec_first_candidate(plan.candidates, argv, envp));
}

// Forks one plan: the child's pid, or the error number of the step that failed.
SpawnOutcome fork_and_exec(const SpawnPlan& plan) {
  std::vector<std::string> argv_store = plan.argv_store;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = plan.env_store;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto report = open_pipe();
  if (!report) return {.error = report.error().code()};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, argv.data(), envp.data(), parent, report->write.get());
  const int fork_error = errno;
  report->write.reset();
  if (pid < 0) return {.error = fork_error};
  // The child makes its group itself; doing it here too closes the window in
  // which the shell might signal the group before the child got to it.
  (void)::setpgid(pid, pid);
  // The report's write end closes at a successful exec: then nothing arrives.
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {.error = code};
  }
  return {.pid = pid};
}

// A child's parent-death signal fires when the thread that forked it ends, not
// the process: children forked from workers that come and go (the supervisor,
// the blocking pool) would die with them. This thread lives as long as the
// shell, so its children die exactly when the shell does, also when it is
// killed or crashes.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread outlives every static destructor.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  SpawnOutcome run(const SpawnPlan& plan) {
    std::packaged_task<SpawnOutcome()> task([&plan] { return fork_and_exec(plan); });
    auto outcome = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return outcome.get();
  }

 private:
  Spawner() {
    set_exit_hook(&kill_child_groups);
    spawn_detached_thread([this] { loop(); });
  }

  [[noreturn]] void loop() {
    // Signals go to the shell's other threads, never to a child between fork
    // and exec (the child starts with this thread's mask and clears it itself).
    // A fault here must still reach the crash handler: a blocked fault signal
    // would end the process by the kernel's default instead.
    pthread_setname_np(pthread_self(), "velmar-spawner");
    sigset_t all;
    sigfillset(&all);
    for (const int fault : fault_signals()) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::packaged_task<SpawnOutcome()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<SpawnOutcome()>> queue_;
};

}  // namespace

Result<StartedChild> start_child(const SpawnOptions& options) {
  const std::string step = "start " + options.program;
  SpawnPlan plan;
  plan.argv_store.push_back(options.program);
  plan.argv_store.insert(plan.argv_store.end(), options.args.begin(), options.args.end());
  plan.env_store = child_environment(options.extra_env);
  plan.candidates = program_candidates(options.program);
  // Never the shell's own working folder, which may be anyone's.
  plan.working_dir = options.working_dir ? *options.working_dir : child_working_dir();

  // The child's ends are closed here once it has its copies.
  Pipe out;
  Pipe err;
  UniqueFd null_input;
  if (options.pipe_output) {
    auto made_out = output_pipe();
    if (!made_out) return std::unexpected(Error(made_out.error().code(), step));
    out = std::move(*made_out);
    auto made_err = output_pipe();
    if (!made_err) return std::unexpected(Error(made_err.error().code(), step));
    err = std::move(*made_err);
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
  }
  if (options.empty_input) {
    null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.is_open()) return std::unexpected(Error::last(step));
    if (auto moved = above_standard_streams(null_input); !moved) {
      return std::unexpected(Error(moved.error().code(), step));
    }
    plan.stdin_fd = null_input.get();
  }

  const SpawnOutcome outcome = Spawner::instance().run(plan);
  if (outcome.error != 0) return std::unexpected(Error(outcome.error, step));
  return StartedChild{outcome.pid, std::move(out.read), std::move(err.read)};
}

}  // namespace velmar::platform::os
