#include "platform/os/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "common/panic.h"
#include "platform/os/files.h"
#include "platform/os/os_error.h"
#include "platform/os/thread.h"

extern char** environ;

namespace velmar::platform::os {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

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
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

bool make_pipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[1] = above_standard_streams(fds[1]);
  return fds[1] >= 0;
}

// The paths a program is looked for at. One that holds a "/" is taken as it
// is, made absolute against the shell's working directory: the child changes
// its directory before it starts the program. A bare name is looked up in the
// shell's PATH, whose relative entries are resolved the same way.
std::vector<std::string> program_candidates(const std::string& program) {
  namespace fs = std::filesystem;
  auto absolute = [](const fs::path& path) {
    std::error_code ec;
    auto made = fs::absolute(path, ec);
    return ec ? path.native() : made.native();
  };
  if (program.find('/') != std::string::npos) return {absolute(program)};
  if (program.empty()) return {};
  const char* search = std::getenv("PATH");
  const std::string_view path = search != nullptr ? search : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    std::string_view entry = path.substr(start, colon - start);
    out.push_back(absolute(fs::path(entry.empty() ? "." : entry) / program));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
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

  // Handlers of the shell must not run here, and an ignored SIGPIPE would
  // make the child's writes to a closed pipe fail silently forever.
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

  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && ::dup2(sources[i], targets[i]) < 0) fail(errno);
  }
  // Everything above the standard streams closes at exec: what the shell
  // opened is close-on-exec already; this also covers a library's descriptor.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail(errno);
  // The shell keeps its own files private; a child creates with the user's umask.
  restore_user_umask();

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As the program search does: a missing entry moves on, a refused one is
  // remembered, anything else stops the search.
  int error = ENOENT;
  bool refused = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), argv, envp);
    error = errno;
    if (error == EACCES) {
      refused = true;
      continue;
    }
    if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENAMETOOLONG &&
        error != ELOOP) {
      break;
    }
  }
  if (refused && (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENAMETOOLONG ||
                  error == ELOOP)) {
    error = EACCES;
  }
  report_and_exit(report, error);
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

  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return {.error = errno};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, argv.data(), envp.data(), parent, report[1]);
  const int fork_error = errno;
  close_fd(report[1]);
  if (pid < 0) {
    close_fd(report[0]);
    return {.error = fork_error};
  }
  // The child makes its group itself; doing it here too closes the window in
  // which the shell might signal the group before the child got to it.
  (void)::setpgid(pid, pid);
  // The report's write end closes at a successful exec: then nothing arrives.
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {.error = code};
  }
  return {.pid = pid};
}

// The groups of the children that have not been reaped yet, for the shell's
// own end: read by `kill_child_groups`, which may run in a signal handler, so
// the slots are plain atomics (lock-free) and a child's slot is its group id.
constexpr std::size_t kGroupSlots = 64;
std::atomic<pid_t> g_groups[kGroupSlots];

void remember_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
  // More children than slots: that one is still stopped with its group when
  // stopped or reaped, only not at the shell's sudden end.
}

void forget_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t held = group;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// Called once the child has ended and before it is reaped: until then its
// zombie holds the id, so the group id names no one else. Whatever the child
// started and left behind ends with it.
void end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  forget_group(pid);
}

// The one thread that starts every child. A child's parent-death signal fires
// when the thread that forked it ends, not the process: children forked from
// workers that come and go (the supervisor, the blocking pool) would die with
// them. This thread lives as long as the shell, so its children die exactly
// when the shell does, also when it is killed or crashes.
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
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
      sigdelset(&all, fault);
    }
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

InputPipe::~InputPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> InputPipe::read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  SpawnPlan plan;
  plan.argv_store.push_back(options.program);
  plan.argv_store.insert(plan.argv_store.end(), options.args.begin(), options.args.end());
  plan.env_store = child_environment(options.extra_env);
  plan.candidates = program_candidates(options.program);
  if (options.working_dir) plan.working_dir = *options.working_dir;

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int null_input = -1;
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &null_input}) close_fd(*fd);
  };
  if (options.pipe_output) {
    if (!make_pipe(out) || !make_pipe(err)) {
      const int e = errno;
      close_all();
      return std::unexpected(os_error_text(e));
    }
    plan.stdout_fd = out[1];
    plan.stderr_fd = err[1];
  }
  if (options.empty_input) {
    null_input = above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input < 0) {
      const int e = errno;
      close_all();
      return std::unexpected(os_error_text(e));
    }
    plan.stdin_fd = null_input;
  }

  const SpawnOutcome outcome = Spawner::instance().run(plan);
  if (outcome.error == 0) remember_group(outcome.pid);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(null_input);
  if (outcome.error != 0) {
    close_all();
    return std::unexpected(os_error_text(outcome.error));
  }
  return ChildProcess(outcome.pid, out[0], err[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

std::unique_ptr<InputPipe> ChildProcess::take_stdout() {
  if (out_fd_ < 0) return nullptr;
  return std::make_unique<InputPipe>(std::exchange(out_fd_, -1));
}

std::unique_ptr<InputPipe> ChildProcess::take_stderr() {
  if (err_fd_ < 0) return nullptr;
  return std::make_unique<InputPipe>(std::exchange(err_fd_, -1));
}

std::expected<bool, int> ChildProcess::await_end(bool block) {
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, holding its id, until its group is ended.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (info.si_pid == 0) return false;
    end_group(pid_);
    int status = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (errno != EINTR) return std::unexpected(errno);
    }
    exit_code_ = decode_status(status);
    return true;
  }
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  const auto ended = await_end(false);
  if (!ended) return std::unexpected(os_error_text(ended.error()));
  if (!*ended) return std::optional<int>();
  return exit_code_;
}

std::expected<int, std::string> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  const auto ended = await_end(true);
  if (!ended) return std::unexpected(os_error_text(ended.error()));
  return *exit_code_;
}

std::expected<void, std::string> ChildProcess::terminate() {
  // Once reaped, the id may belong to someone else: never signal it. Its
  // group was ended as it was reaped.
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(os_error_text(ESRCH));
  // The whole group: the child and everything it started.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::optional<std::uint32_t> process_group_of(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) return std::nullopt;
  return static_cast<std::uint32_t>(group);
}

void kill_child_groups() noexcept {
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint32_t> start_after_exit(const std::string& program,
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
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) return std::nullopt;
    return static_cast<std::uint32_t>(child);
  }

  // From here on async-signal-safe calls only. The shell's quit handlers only
  // take note for an event loop the child does not have: a quit must end it.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    ::sigaction(signal, &reset, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const timespec step{0, 20 * 1000 * 1000};
  while (::getppid() == parent) ::nanosleep(&step, nullptr);
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  restore_user_umask();
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace velmar::platform::os
