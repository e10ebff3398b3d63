#include "platform/os/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/os/spawner.h"
#include "platform/os/thread.h"

namespace velmar::platform::os {
namespace {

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

}  // namespace

int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

Result<std::size_t> InputPipe::read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last("read a child's output"));
  }
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto started = start_child(options);
  if (!started) return std::unexpected(std::move(started.error()));
  remember_group(started->pid);
  return ChildProcess(started->pid, std::move(started->out), std::move(started->err));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

std::unique_ptr<InputPipe> ChildProcess::take_stdout() {
  if (!out_.is_open()) return nullptr;
  return std::make_unique<InputPipe>(std::move(out_));
}

std::unique_ptr<InputPipe> ChildProcess::take_stderr() {
  if (!err_.is_open()) return nullptr;
  return std::make_unique<InputPipe>(std::move(err_));
}

Result<std::optional<int>> ChildProcess::await_end(bool block) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(Error(ECHILD, "wait for a child"));
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, holding its id, until its group is ended.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last("wait for a child"));
    }
    if (info.si_pid == 0) return std::nullopt;
    end_group(pid_);
    int status = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (errno != EINTR) return std::unexpected(Error::last("reap a child"));
    }
    exit_code_ = exit_code_of_wait_status(status);
    return exit_code_;
  }
}

Result<std::optional<int>> ChildProcess::try_wait() {
  return await_end(false);
}

Result<int> ChildProcess::wait() {
  auto ended = await_end(true);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return **ended;
}

Result<void> ChildProcess::terminate() {
  // Once reaped, the id may belong to someone else: never signal it. Its
  // group was ended as it was reaped.
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(Error(ESRCH, "end a child"));
  // The whole group: the child and everything it started.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(Error::last("end a child"));
  return {};
}

void ChildProcess::stop() {
  (void)terminate();
  (void)wait();
}

Result<void> ChildProcess::on_exit(std::move_only_function<void()> on_exit) const {
  if (pid_ <= 0) return std::unexpected(Error(ESRCH, "watch a child"));
  // A process descriptor names this process for good: its id may be reused
  // once it is reaped, the descriptor never. It reads as ready once the
  // process has ended. A child already reaped has ended: no descriptor.
  UniqueFd process;
  if (!exit_code_) {
    process.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!process.is_open()) return std::unexpected(Error::last("watch a child"));
  }
  spawn_detached_thread([process = std::move(process), on_exit = std::move(on_exit)]() mutable {
    if (process.is_open()) {
      pollfd entry{process.get(), POLLIN, 0};
      while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
      }
    }
    on_exit();
  });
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

}  // namespace velmar::platform::os
