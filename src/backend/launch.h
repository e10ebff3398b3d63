// How the backend child is started: the shipped executable or Python, its
// command line, working directory and environment, the copy of its output
// into backend.log, and the texts that describe a launch.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/line_splitter.h"
#include "platform/os/process.h"

namespace velmar::backend {

// The shipped backend executable beside the shell.
inline constexpr std::string_view kSidecarFileName = "velmar-backend";
// The project's virtual-environment interpreter, under the project root.
inline constexpr std::string_view kVenvDirName = ".venv";
inline constexpr std::string_view kVenvPython = "bin/python";
inline constexpr std::string_view kDefaultPython = "python3";
inline constexpr std::string_view kPythonModule = "backend.server";
inline constexpr std::size_t kPumpBufferBytes = kOutputReadBytes;

// The backend executable at a path.
struct Sidecar {
  std::filesystem::path path;
  bool operator==(const Sidecar&) const = default;
};

// A Python interpreter (a path or a bare program name) running the backend module.
struct Python {
  std::string interpreter;
  bool operator==(const Python&) const = default;
};

using Launch = std::variant<Sidecar, Python>;

// Resolved once at set-up and reused unchanged by every restart.
struct LaunchContext {
  std::filesystem::path runtime_file;
  std::filesystem::path data_dir;
  Launch launch;
};

// VELMAR_BACKEND, VELMAR_PYTHON, the executable beside the shell, the
// project's .venv interpreter, else "python3".
Launch resolve_backend_launch();
// The same, with the shell's executable given (empty: not known).
Launch resolve_backend_launch_for(const std::filesystem::path& shell_executable);

// VELMAR_PROJECT_ROOT, else the working directory's grandparent made
// canonical, else ".".
std::filesystem::path project_root();

// Starts the backend with its output copied into backend.log by two detached
// threads. The error is the operating system's ("{} (os error {})"), or, for
// a Python backend whose project root comes from the working directory, why
// that root or its .venv interpreter may not run ("{path} is not safe to use: ...").
std::expected<platform::os::ChildProcess, std::string> spawn_backend(
    const Launch& launch, const std::filesystem::path& runtime_file,
    const std::filesystem::path& data_dir);

// Thread body: copies the pipe's lines into the log until the stream ends or
// a read fails (diagnostics::copy_child_output). A carriage return before a
// line feed is dropped; bytes that are not UTF-8 become U+FFFD so the log
// stays readable text. A line longer than kMaxOutputLineBytes still lands as
// one line, written in parts.
void pump_child_output(std::unique_ptr<platform::os::InputPipe> pipe,
                       std::filesystem::path log_path);

// "sidecar:{path}" or "python:{interpreter}".
std::string describe_launch(const Launch& launch);

// The help text logged when the first backend never reports.
std::string startup_timeout_help(const Launch& launch);

}  // namespace velmar::backend
