/*
 * Bodies of the commands answered on the calling thread, each turning a diagnostics, backend or
 * engine call into compact ordered JSON or an error text. Recovery info gathers backend liveness,
 * the launch description and log tails, taking the backend state's locks one at a time. The engine
 * commands share one conversion of engine info or its error, and actions with nothing to report
 * answer null.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app_config/identity.h"
#include "backend/backend_state.h"
#include "backend/launch.h"
#include "commands/commands.h"
#include "common/text.h"
#include "diagnostics/bundle.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/crash_state.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "diagnostics/reset.h"
#include "engine/engine_control.h"
#include "engine/engine_start.h"
#include "engine/engine_state.h"
#include "platform/plugins/plugins.h"

namespace velmar::commands {

std::string encode_result(const nlohmann::ordered_json& value) {
  // Compact form with invalid UTF-8 replaced instead of throwing, so a bad byte in a log tail
  // never fails the answer.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<LogTail> collect_log_tails(
    const std::vector<std::pair<std::string, std::filesystem::path>>& logs, std::size_t lines) {
  std::vector<LogTail> tails;
  for (const auto& [name, path] : logs) {
    auto tail = diagnostics::read_tail_lines(path, lines);
    // A log that could not be read yields an empty tail with present false rather than failing the
    // whole list.
    tails.push_back(LogTail{name, text::path_text(path), tail.value_or(""), tail.has_value()});
  }
  return tails;
}

CommandResult crash_state(platform::AppHandle& app) {
  const auto& state = app.state<diagnostics::CrashStateHolder>().state;
  nlohmann::ordered_json out;
  out["crashed"] = state.crashed;
  out["reports"] = state.reports;
  out["last_kind"] = state.last_kind ? nlohmann::ordered_json(*state.last_kind) : nullptr;
  return out;
}

CommandResult acknowledge_crash() {
  diagnostics::acknowledge_crash();
  return nullptr;
}

CommandResult append_frontend_log(const std::string& line) {
  diagnostics::append_frontend_fallback(line);
  return nullptr;
}

CommandResult recovery_info(platform::AppHandle& app, std::optional<std::uint64_t> lines) {
  // Clamped before narrowing: no value gives 30, 1000 gives 500, and 0 stays 0.
  const std::size_t n =
      static_cast<std::size_t>(std::min(lines.value_or(kDefaultRecoveryLines), kMaxRecoveryLines));
  auto& backend = app.state<backend::BackendState>();

  bool alive = false;
  {
    auto guard = backend.child_lock.lock();
    if (backend.child) {
      const auto exited = backend.child->try_wait();
      // Alive only when the check itself succeeded and found no exit status yet; a failed check
      // reads as not alive.
      alive = exited.has_value() && !exited->has_value();
    }
  }
  std::optional<std::string> launch;
  {
    // Taken only after the child lock is released, so the two locks are never held together.
    auto guard = backend.launch_lock.lock();
    if (backend.launch) launch = backend::describe_launch(backend.launch->launch);
  }

  const auto log_dir = diagnostics::log_dir();
  // Tails come back in this order, backend log first, which is the order of the logs array.
  const auto tails = collect_log_tails(
      {{"backend.log", log_dir / "backend.log"},
       {std::string(diagnostics::kEventLogFileName), log_dir / diagnostics::kEventLogFileName}},
      n);

  nlohmann::ordered_json out;
  out["log_dir"] = text::path_text(log_dir);
  out["config_dir"] = text::path_text(diagnostics::config_dir());
  out["backend_alive"] = alive;
  out["launch"] = launch ? nlohmann::ordered_json(*launch) : nullptr;
  out["app_version"] = std::string(app_config::kVersion);
  out["logs"] = nlohmann::ordered_json::array();
  for (const auto& tail : tails) {
    nlohmann::ordered_json entry;
    entry["name"] = tail.name;
    entry["path"] = tail.path;
    entry["tail"] = tail.tail;
    entry["present"] = tail.present;
    out["logs"].push_back(std::move(entry));
  }
  return out;
}

CommandResult reveal_path(const std::string& path) {
  // Checked here too so that the page learns which command refused.
  if (auto refused = platform::opener::reveal_refusal(path)) {
    return std::unexpected(fmt::format("reveal_path: {}", *refused));
  }
  // The opener's own error text passes through without a command prefix.
  if (auto shown = platform::opener::reveal_item_in_dir(path); !shown) {
    return std::unexpected(shown.error());
  }
  return nullptr;
}

CommandResult reset_app_config() {
  auto result = diagnostics::reset_app_config();
  if (!result) return std::unexpected(result.error());
  return diagnostics::to_json(*result);
}

CommandResult export_diagnostics_bundle() {
  auto path = diagnostics::write_diagnostics_bundle();
  if (!path) return std::unexpected(path.error());
  return text::path_text(*path);
}

namespace {
// Shared by the three engine commands that report engine info.
CommandResult engine_answer(const std::expected<engine::EngineInfo, std::string>& info) {
  if (!info) return std::unexpected(info.error());
  return engine::engine_info_json(*info);
}
}  // namespace

CommandResult get_engine_info(platform::AppHandle& app) {
  return engine_answer(engine::get_engine_info(app));
}
CommandResult start_engine(platform::AppHandle& app) {
  return engine_answer(engine::start_engine(app));
}
CommandResult stop_engine(platform::AppHandle& app) {
  // Stopping has no result to check, so the answer is always null.
  engine::stop_engine(app);
  return nullptr;
}
CommandResult restart_engine(platform::AppHandle& app) {
  return engine_answer(engine::restart_engine(app));
}

std::string session_archive_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Local time, with digits running from year to second, so the proposed names sort by time of
  // export.
  return fmt::format("velmar-sessions-{:%Y%m%d-%H%M%S}.zip", fmt::localtime(t));
}

}  // namespace velmar::commands
