#include "engine/engine_start.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "engine/engine_control.h"
#include "engine/engine_output.h"
#include "engine/engine_paths.h"
#include "platform/os/files.h"
#include "platform/os/listener.h"
#include "platform/os/net.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"
#include "platform/os/trust.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using nlohmann::json;

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = os::read_file_bytes(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A found file as the process start wants it: a bare name would be looked up
// on the search path instead of taken from the working directory.
EngineExecutable executable_from_path(const fs::path& path) {
  std::string program = path.native();
  if (program.find('/') == std::string::npos) program = "./" + program;
  return EngineExecutable{std::move(program), text::path_text(path)};
}

void discard_output(std::unique_ptr<os::InputPipe> pipe) {
  if (!pipe) return;
  platform::os::spawn_detached_thread([pipe = std::move(pipe)] {
    std::array<char, 4096> buffer;
    while (true) {
      const auto count = pipe->read(std::span<char>(buffer));
      if (!count || *count == 0) return;
    }
  });
}

// The record of the engine already running, if any. An ended engine is
// released (neither killed nor reaped again) with its record, so a start that
// then fails leaves no address of a dead engine behind; a running one without
// a record, which the supervisor never leaves behind, is stopped so that a
// fresh start can take its place.
std::optional<EngineInfo> running_engine(EngineState& state) {
  std::optional<os::ChildProcess> unrecorded;
  {
    auto child_guard = state.child_lock.lock();
    if (!state.child) return std::nullopt;
    const auto status = state.child->try_wait();
    if (status && !status->has_value()) {
      auto info_guard = state.info_lock.lock();
      if (state.info) return *state.info;
      unrecorded = std::exchange(state.child, std::nullopt);
    } else {
      state.child.reset();
      auto info_guard = state.info_lock.lock();
      state.info.reset();
    }
  }
  if (unrecorded) {
    unrecorded->stop();
  }
  return std::nullopt;
}

// From here on engine.log holds this start's output only.
fs::path empty_engine_log() {
  const fs::path dir = diagnostics::log_dir();
  if (auto folder = diagnostics::open_app_folder(dir)) {
    (void)folder->open_file(kEngineLogFileName, os::OpenOptions::write_new());
  }
  return dir / std::string(kEngineLogFileName);
}

// The engine could not be started: logged with `detail`, answered with it.
std::unexpected<std::string> cannot_start(const EngineExecutable& executable,
                                          const std::string& detail) {
  diagnostics::log_shell_event("error", "engine_spawn_failed",
                               json{{"bin", executable.display}, {"detail", detail}});
  return std::unexpected(fmt::format("failed to start the engine: {}", detail));
}

// A new file of the shell's own replaces whatever stood there: the backend
// connects to the port it names.
void write_runtime_file(const fs::path& file, const EngineRuntime& runtime) {
  if (auto folder = diagnostics::open_app_folder(file.parent_path())) {
    (void)folder->replace_file_bytes(file.filename().native(), engine_runtime_text(runtime));
  }
}

}  // namespace

bool engine_on_search_path(time::Clock& clock) {
  os::SpawnOptions options;
  options.program = std::string(kEngineProgramName);
  options.args = {"--version"};
  options.pipe_output = true;
  options.empty_input = true;
  auto child = os::ChildProcess::spawn(options);
  if (!child) return false;
  discard_output(child->take_stdout());
  discard_output(child->take_stderr());

  const auto deadline = clock.now() + kVersionProbeLimit;
  while (true) {
    const auto status = child->try_wait();
    if (status && status->has_value()) return **status == 0;
    if (!status || clock.now() >= deadline) break;
    clock.sleep_for(kVersionProbePoll);
  }
  // Too slow, or it cannot be checked: not a usable engine.
  child->stop();
  return false;
}

std::optional<EngineExecutable> find_engine_executable(platform::AppHandle& app) {
  if (const auto value = diagnostics::env_var_with_legacy_prefix("VELMAR_ENGINE_BIN")) {
    if (text::is_valid_utf8(*value) && is_existing_non_directory(fs::path(*value))) {
      return executable_from_path(fs::path(*value));
    }
  }
  if (const auto resource = find_resource_engine(app)) return executable_from_path(*resource);
  if (const auto data = app.app_data_dir()) {
    if (const auto installed = first_existing_file(*data / std::string(kInstalledEngineDirName),
                                                   kEngineFolderCandidates)) {
      // The data folder is the user's, but it may have been made by anyone
      // before the shell first ran; what lies there runs as the user.
      auto found = executable_from_path(*installed);
      if (auto trusted = os::check_trusted_path(*installed); !trusted) {
        found.refused = trusted.error().text();
      }
      return found;
    }
  }
  if (engine_on_search_path(app.state<EngineState>().clock)) {
    return EngineExecutable{std::string(kEngineProgramName), std::string(kEngineProgramName)};
  }
  return std::nullopt;
}

std::optional<std::string> context_length_from_config(std::string_view config_text) {
  const json config = json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  const auto llm = config.find("llm");
  if (llm == config.end() || !llm->is_object()) return std::nullopt;
  const auto value = llm->find("engine_context_length");
  // Whole numbers without minus sign, fraction or exponent that fit in 64 bits
  // are exactly what the parser keeps as unsigned.
  if (value == llm->end() || !value->is_number_unsigned()) return std::nullopt;
  const std::uint64_t length = value->get<std::uint64_t>();
  if (length == 0) return std::nullopt;
  return std::to_string(std::min(length, kMaxContextLength));
}

std::optional<std::string> engine_context_length(platform::AppHandle& app) {
  const auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  const auto text = read_utf8_file(*data / "config.json");
  if (!text) return std::nullopt;
  return context_length_from_config(*text);
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::expected<EngineInfo, std::string> start_engine(platform::AppHandle& app) {
  EngineState& state = app.state<EngineState>();
  time::Clock& clock = state.clock;

  // Already running.
  if (auto info = running_engine(state)) return *info;

  // The executable.
  const auto executable = find_engine_executable(app);
  if (!executable) {
    diagnostics::log_shell_event("error", "engine_spawn_failed",
                                 json{{"detail", "binary not found"}});
    return std::unexpected(std::string(kBinaryNotFound));
  }
  if (!executable->refused.empty()) return cannot_start(*executable, executable->refused);

  // Folders.
  const EnginePaths paths = engine_paths(app);
  // The backend takes the engine's address from the runtime file: one that
  // someone else holds or can replace would send it elsewhere.
  if (auto trusted = os::check_trusted_path(paths.runtime_file);
      !trusted && !trusted.error().is_missing()) {
    return cannot_start(*executable, trusted.error().text());
  }
  (void)diagnostics::open_app_folder(paths.home);
  (void)diagnostics::open_app_folder(paths.models);

  // Port: only chosen here; the engine binds it itself.
  const auto port = os::find_free_loopback_port();
  if (!port) return std::unexpected(std::string(kNoFreePort));

  // Log file.
  const fs::path log_path = empty_engine_log();

  // Command and environment.
  os::SpawnOptions options;
  options.program = executable->program;
  options.args = {"serve"};
  options.pipe_output = true;
  options.extra_env = {
      {"HOME", paths.home.native()},
      {"OLLAMA_HOST", fmt::format("{}:{}", kEngineHost, *port)},
      {"OLLAMA_MODELS", paths.models.native()},
      {"OLLAMA_NOHISTORY", "1"},
  };
  if (auto context_length = engine_context_length(app)) {
    options.extra_env.emplace_back("OLLAMA_CONTEXT_LENGTH", std::move(*context_length));
  }

  // Spawn.
  auto spawned = os::ChildProcess::spawn(options);
  if (!spawned) return cannot_start(*executable, spawned.error().text());
  os::ChildProcess child = std::move(*spawned);

  // Output copiers.
  const std::uint32_t pid = child.pid();
  platform::os::spawn_detached_thread([pipe = child.take_stdout(), log_path]() mutable {
    pump_engine_output(std::move(pipe), log_path);
  });
  platform::os::spawn_detached_thread([pipe = child.take_stderr(), log_path]() mutable {
    pump_engine_output(std::move(pipe), log_path);
  });

  // Readiness.
  const auto address = os::SocketAddress::loopback_v4(*port);
  std::optional<std::string> failure;
  const auto deadline = clock.now() + kReadinessLimit;
  while (true) {
    const auto status = child.try_wait();
    if (status && status->has_value()) {
      failure = fmt::format("it exited immediately at launch (code {})", **status);
      break;
    }
    // Whoever accepts must be the engine: another local user could have bound
    // the port between its release and the engine's own bind.
    // A listener of the engine on another address of the port (as [::1]) does
    // not count: only the one that took this connection.
    if (os::tcp_connect(address, kConnectTimeout) && os::listener_owned_by(address, pid)) {
      break;
    }
    if (clock.now() >= deadline) {
      failure = "it never started listening (timed out after 10s)";
      break;
    }
    clock.sleep_for(kReadinessPause);
  }

  // Failure to come up.
  if (failure) {
    const std::string stack = last_lines(read_utf8_file(log_path).value_or(""), kFailureTailLines);
    child.stop();
    diagnostics::log_shell_event(
        "error", "engine_spawn_failed",
        json{{"bin", executable->display}, {"detail", *failure}, {"stack", stack}});
    return std::unexpected(fmt::format("the built-in AI engine failed to start: {}", *failure));
  }

  // Success.
  const EngineInfo info{std::string(kEngineHost), *port};
  write_runtime_file(paths.runtime_file, EngineRuntime{std::string(kEngineHost), *port,
                                                       text::path_text(paths.models), pid});
  {
    auto guard = state.child_lock.lock();
    state.child = std::move(child);
  }
  {
    auto guard = state.info_lock.lock();
    state.info = info;
  }
  diagnostics::log_shell_event(
      "info", "engine_spawned",
      json{{"bin", executable->display}, {"log", text::path_text(log_path)}, {"port", *port}});
  platform::os::spawn_detached_thread([&app] { watch_engine_exit(app); });
  return info;
}

}  // namespace velmar::engine
