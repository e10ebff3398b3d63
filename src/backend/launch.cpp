#include "backend/launch.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/panic.h"
#include "common/text.h"
#include "diagnostics/child_output.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/thread.h"
#include "platform/os/trust.h"

namespace velmar::backend {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;

// A product variable with the legacy fallback, usable only when it is valid UTF-8.
std::optional<std::string> text_var(std::string_view name) {
  auto value = diagnostics::env_var_with_legacy_prefix(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_non_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

void start_pump(std::unique_ptr<os::InputPipe> pipe, const fs::path& log_path) {
  if (!pipe) return;
  os::spawn_detached_thread([pipe = std::move(pipe), log_path]() mutable {
    pump_child_output(std::move(pipe), log_path);
  });
}

// Python's package for the module the backend runs ("backend.server").
constexpr std::string_view kPythonPackageDir = "backend";
constexpr std::size_t kMaxPackageEntries = 10'000;

struct ProjectRoot {
  fs::path path;
  // Not named by the user but taken from wherever the shell was started.
  bool from_working_dir = false;
};

ProjectRoot locate_project_root() {
  if (auto root = text_var("VELMAR_PROJECT_ROOT")) return {fs::path(*root)};
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  auto canonical = fs::canonical(cwd / ".." / "..", ec);
  if (ec) return {fs::path("."), true};
  return {canonical, true};
}

fs::path venv_python(const fs::path& root) {
  return root / std::string(kVenvDirName) / std::string(kVenvPython);
}

// The backend's package as Python finds it in the project root: the folder
// and everything in it (modules, subpackages, compiled caches), each of which
// Python may load. A part missing is Python's to report.
std::optional<std::string> refuse_untrusted_package(const fs::path& root) {
  const fs::path package = root / std::string(kPythonPackageDir);
  if (auto trusted = os::check_trusted_path(package); !trusted) {
    if (trusted.error().is_missing()) return std::nullopt;
    return trusted.error().text();
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(package, ec);
  for (std::size_t seen = 0; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A package far larger than any backend's is not looked through whole.
    if (++seen > kMaxPackageEntries)
      return fmt::format("{} holds too many files to check", text::path_text(package));
    if (auto trusted = os::check_trusted_path(it->path()); !trusted) {
      if (trusted.error().is_missing()) continue;  // removed while listed
      return trusted.error().text();
    }
  }
  return std::nullopt;
}

// A Python backend started from a project root found through the working
// directory runs what lies there (its interpreter, and the package, which
// Python takes from its working directory): refused, with the reason, when
// someone else could have put it there, such as a folder under /tmp.
std::optional<std::string> refuse_untrusted_project(const ProjectRoot& root,
                                                    const std::string& interpreter) {
  if (!root.from_working_dir) return std::nullopt;
  if (auto trusted = os::check_trusted_path(root.path); !trusted) return trusted.error().text();
  if (auto package = refuse_untrusted_package(root.path)) return package;
  const fs::path venv = venv_python(root.path);
  if (interpreter != text::path_text(venv)) return std::nullopt;
  if (auto trusted = os::check_trusted_path(venv); !trusted) return trusted.error().text();
  return std::nullopt;
}

}  // namespace

Launch resolve_backend_launch() {
  return resolve_backend_launch_for(os::executable_path());
}

Launch resolve_backend_launch_for(const fs::path& shell_executable) {
  if (auto path = text_var("VELMAR_BACKEND")) return Sidecar{fs::path(*path)};
  if (auto python = text_var("VELMAR_PYTHON")) return Python{*python};
  if (!shell_executable.empty() && shell_executable.has_parent_path()) {
    const fs::path beside = shell_executable.parent_path() / std::string(kSidecarFileName);
    if (is_non_empty_file(beside)) return Sidecar{beside};
  }
  const fs::path venv = venv_python(project_root());
  std::error_code ec;
  if (fs::is_regular_file(fs::status(venv, ec))) return Python{text::path_text(venv)};
  return Python{std::string(kDefaultPython)};
}

fs::path project_root() {
  return locate_project_root().path;
}

std::expected<os::ChildProcess, std::string> spawn_backend(const Launch& launch,
                                                           const fs::path& runtime_file,
                                                           const fs::path& data_dir) {
  os::SpawnOptions options;
  std::optional<std::string> refused;
  if (const auto* python = std::get_if<Python>(&launch)) {
    const ProjectRoot root = locate_project_root();
    refused = refuse_untrusted_project(root, python->interpreter);
    options.program = python->interpreter;
    options.args = {"-m", std::string(kPythonModule)};
    options.working_dir = root.path;
  } else {
    const auto& sidecar = std::get<Sidecar>(launch);
    options.program = sidecar.path.string();
    options.working_dir = data_dir;
    // A plain lookup: an HF_HOME set to an empty value is the user's choice too.
    if (!os::env_raw("HF_HOME")) {
      options.extra_env.emplace_back("HF_HOME", (data_dir / "models").string());
    }
  }
  const fs::path log_path = diagnostics::prepare_backend_log();
  if (refused) return std::unexpected(std::move(*refused));
  options.pipe_output = true;
  options.extra_env.emplace_back("VELMAR_SUPERVISOR_PID", std::to_string(os::current_pid()));
  options.extra_env.emplace_back("VELMAR_ENGINE_RUNTIME",
                                 (data_dir / "engine-runtime.json").string());
  options.args.push_back("--token-file");
  options.args.push_back(runtime_file.string());

  auto child = os::ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error().text());
  start_pump(child->take_stdout(), log_path);
  start_pump(child->take_stderr(), log_path);
  return std::move(*child);
}

void pump_child_output(std::unique_ptr<os::InputPipe> pipe, fs::path log_path) {
  diagnostics::copy_child_output(std::move(pipe), log_path,
                                 [](std::string_view piece, bool ends_line, os::LineAppender& log) {
                                   const std::string readable = text::lossy_utf8(piece);
                                   if (ends_line) {
                                     log.write_line(readable);
                                   } else {
                                     log.write_part(readable);
                                   }
                                 });
}

std::string describe_launch(const Launch& launch) {
  if (const auto* python = std::get_if<Python>(&launch)) return "python:" + python->interpreter;
  return "sidecar:" + text::path_text(std::get<Sidecar>(launch).path);
}

std::string startup_timeout_help(const Launch& launch) {
  if (const auto* python = std::get_if<Python>(&launch)) {
    return fmt::format(
        "The backend did not report its port/token in time. Usually this means Python deps are "
        "missing \u2014 run:\n  python3 -m venv .venv && .venv/bin/pip install -e "
        "'.[backend]'\nin the project root ({}). Python used: {}",
        text::path_text(project_root()), python->interpreter);
  }
  return fmt::format(
      "The backend bundled with the app did not start in time.\n\nTry launching the app again. If "
      "this keeps happening, run the backend by hand to see the error:\n  {}\n\nLogs: {}",
      text::path_text(std::get<Sidecar>(launch).path), text::path_text(diagnostics::log_dir()));
}

}  // namespace velmar::backend
