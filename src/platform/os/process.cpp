#include "platform/os/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/os/os_error.h"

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
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (options.pipe_output) {
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      close_fd(out[0]);
      close_fd(out[1]);
      return std::unexpected(os_error_text(e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_output) {
    // dup2 clears close-on-exec on the targets only; every other descriptor
    // of the shell stays closed in the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  // Every descriptor the shell opens is close-on-exec; closing all but the
  // standard streams in the child as well covers one a library opened without.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }

  // A child starts with a clear signal mask and SIGPIPE at its default,
  // whatever the spawning thread blocks or a library in the shell ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(options.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = options.program.find('/') == std::string::npos;
  const int rc =
      search
          ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
          : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(os_error_text(rc));
  }
  return ChildProcess(pid, out[0], err[0]);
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

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<int, std::string> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return *exit_code_;
    }
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<void, std::string> ChildProcess::terminate() {
  // Once reaped, the id may belong to someone else: never signal it.
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(os_error_text(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace velmar::platform::os
