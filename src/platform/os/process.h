// The child handle: a child process started with piped output and inherited
// or empty input, checked without waiting, terminated, waited for. A child
// starts with only its standard streams open, in a process group of its own
// (spawner.h), and is killed when the shell ends, however it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fd.h"
#include "platform/os/os_error.h"

namespace velmar::platform::os {

struct SpawnOptions {
  // A path, or a bare name looked up through PATH.
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing in) the shell's own environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::filesystem::path> working_dir;
  // Standard output and error to pipes (else inherited).
  bool pipe_output = true;
  // Standard input empty (else inherited).
  bool empty_input = false;
};

// The shell's end of one of a child's output pipes.
class InputPipe {
 public:
  explicit InputPipe(UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  UniqueFd fd_;
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  std::uint32_t pid() const { return pid_; }

  // The output pipes, handed over once.
  std::unique_ptr<InputPipe> take_stdout();
  std::unique_ptr<InputPipe> take_stderr();

  // The exit code once the child has ended (a child ended by signal N gives -N), else nothing.
  Result<std::optional<int>> try_wait();
  // Blocks until the child has ended.
  Result<int> wait();
  // Ends the child at once with its whole process group: a child starts in a
  // group of its own, so whatever it started ends with it. A child already
  // waited for counts as done.
  Result<void> terminate();
  // Ends the child as `terminate` does and reaps it. Failures are not
  // reported: a child that already ended is simply reaped.
  void stop();

  // Calls `on_exit` on a thread of its own as soon as the child has ended,
  // however it ended and whoever waits for it. Fails when the system cannot
  // watch the process (then no call comes).
  Result<void> on_exit(std::move_only_function<void()> on_exit) const;

 private:
  // The exit code, once known. Waits (or only looks, when `block` is false)
  // for the child's end; once it has ended, ends its group and reaps it.
  Result<std::optional<int>> await_end(bool block);

  ChildProcess(int pid, UniqueFd out, UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  int pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  std::optional<int> exit_code_;
};

// The exit code a wait status stands for: the code of a child that exited,
// -N for one ended by signal N, else -1.
int exit_code_of_wait_status(int status);

std::uint32_t current_pid();

// The process group of a running process, or nothing when there is no such process.
std::optional<std::uint32_t> process_group_of(std::uint32_t pid);

// Ends the group of every child not reaped yet. For the shell's own end: safe
// in a signal handler, and run by `exit_process`; a child outlives a killed
// shell only by its parent-death signal, which reaches the child alone.
void kill_child_groups() noexcept;

}  // namespace velmar::platform::os
