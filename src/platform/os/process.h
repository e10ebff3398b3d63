// Child processes: started with piped output and inherited or empty input,
// checked without waiting, terminated, waited for. A child starts with only
// its standard streams open, in a process group of its own, and is killed
// when the shell ends, however it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  explicit InputPipe(int fd) : fd_(fd) {}
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe();

  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);

 private:
  int fd_;
};

class ChildProcess {
 public:
  // Errors are "{message} (os error {n})".
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // The output pipes, handed over once.
  std::unique_ptr<InputPipe> take_stdout();
  std::unique_ptr<InputPipe> take_stderr();

  // The exit code once the child has ended (a child ended by signal N gives -N), else nothing.
  std::expected<std::optional<int>, std::string> try_wait();
  // Blocks until the child has ended.
  std::expected<int, std::string> wait();
  // Ends the child at once with its whole process group: a child starts in a
  // group of its own, so whatever it started ends with it. A child already
  // waited for counts as done.
  std::expected<void, std::string> terminate();

 private:
  // Waits (or only looks, when `block` is false) for the child's end; once it
  // has ended, ends its group and reaps it. True once reaped.
  std::expected<bool, int> await_end(bool block);

  ChildProcess(int pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> exit_code_;
};

std::uint32_t current_pid();

// Starts `program` with `args` (its own name first) once this process has
// ended, as a restart needs while this copy still holds what the new one
// takes. A forked child waits for this process to be gone, keeps only the
// standard streams and becomes the program. A quit signal (SIGTERM, SIGINT,
// SIGHUP) to the waiting child ends it and nothing is started. Returns the
// waiting child's id, or nothing when it could not be forked.
std::optional<std::uint32_t> start_after_exit(const std::string& program,
                                              const std::vector<std::string>& args);

// The process group of a running process, or nothing when there is no such process.
std::optional<std::uint32_t> process_group_of(std::uint32_t pid);

// Ends the group of every child not reaped yet. For the shell's own end: safe
// in a signal handler, and run by `exit_process`; a child outlives a killed
// shell only by its parent-death signal, which reaches the child alone.
void kill_child_groups() noexcept;

}  // namespace velmar::platform::os
