/*
 * Resolves where the engine's home, models folder and runtime record live, finds an engine
 * executable shipped among the resources, and converts the runtime record between its struct and
 * JSON text. engine_paths puts all three paths under one base directory and creates nothing. The
 * reader accepts only a single object holding each required key once with values in range, and
 * remove_stale_engine_runtime deletes a leftover file only after that reader accepts it.
 */
#include "engine/engine_paths.h"

#include <iterator>
#include <map>
#include <system_error>

#include "common/text.h"
#include "diagnostics/paths.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/trust.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checked in this order, so when several keys are missing or repeated the error names the earliest
// one listed here.
constexpr std::string_view kRuntimeKeys[] = {"host", "port", "models_dir", "pid"};

}  // namespace

EnginePaths engine_paths(platform::AppHandle& app) {
  // Example: with no application-data directory the runtime file becomes
  // temp_dir()/engine-runtime.json.
  const fs::path base = app.app_data_dir().value_or(platform::os::temp_dir());
  return EnginePaths{
      .home = base / std::string(kEngineHomeDirName),
      .models = base / std::string(kEngineModelsDirName),
      .runtime_file = base / std::string(kEngineRuntimeFileName),
  };
}

fs::path engine_log_path() {
  return diagnostics::log_dir() / std::string(kEngineLogFileName);
}

bool is_existing_non_directory(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The non-throwing overload means any status error, a broken link included, gives false instead
  // of an exception.
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<fs::path> first_existing_file(const fs::path& dir,
                                            std::span<const std::string_view> candidates) {
  for (const std::string_view relative : candidates) {
    fs::path candidate = dir / fs::path(std::string(relative));
    if (is_existing_non_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_resource_engine(platform::AppHandle& app) {
  const auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  return first_existing_file(*resources, kResourceEngineCandidates);
}

nlohmann::ordered_json engine_runtime_json(const EngineRuntime& runtime) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = runtime.host;
  out["port"] = runtime.port;
  out["models_dir"] = runtime.models_dir;
  out["pid"] = runtime.pid;
  return out;
}

std::string engine_runtime_text(const EngineRuntime& runtime) {
  // An indent of -1 gives compact text; the replace handler turns invalid UTF-8 in host or
  // models_dir into U+FFFD instead of throwing.
  return engine_runtime_json(runtime).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<EngineRuntime, std::string> read_engine_runtime(std::string_view text) {
  // The parser keeps only the last of repeated keys, so the top level's keys
  // are counted while it reads.
  std::map<std::string, int> seen;
  const json::parser_callback_t count_keys = [&seen](int depth, json::parse_event_t event,
                                                     json& parsed) {
    // Depth 1 is the top-level object, so keys of nested objects are not counted; returning true
    // keeps every value.
    if (event == json::parse_event_t::key && depth == 1) ++seen[parsed.get<std::string>()];
    return true;
  };
  const json value = json::parse(text, count_keys, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("not JSON");
  if (!value.is_object()) return std::unexpected("not a JSON object");
  for (const std::string_view key : kRuntimeKeys) {
    const auto it = seen.find(std::string(key));
    if (it == seen.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    // Example: {"host":"a","host":"b",...} parses with host "b", but seen["host"] is 2, so the
    // text is refused.
    if (it->second != 1) return std::unexpected("duplicate field `" + std::string(key) + "`");
  }

  EngineRuntime runtime;
  const json& host = value.at("host");
  const json& port = value.at("port");
  const json& models_dir = value.at("models_dir");
  const json& pid = value.at("pid");
  if (!host.is_string()) return std::unexpected("`host` is not a string");
  if (!models_dir.is_string()) return std::unexpected("`models_dir` is not a string");
  // Non-negative whole numbers without fraction or exponent are the parser's unsigned kind.
  if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 0xFFFFu) {
    return std::unexpected("`port` is not a number from 0 to 65535");
  }
  // A negative pid such as -1 is stored as a signed integer, so is_number_unsigned fails and it is
  // refused rather than wrapped.
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected("`pid` is not a number from 0 to 4294967295");
  }
  runtime.host = host.get<std::string>();
  // The range checks above make both narrowing casts lossless.
  runtime.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  runtime.models_dir = models_dir.get<std::string>();
  runtime.pid = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
  return runtime;
}

void remove_stale_engine_runtime(platform::AppHandle& app) {
  try {
    const fs::path file = engine_paths(app).runtime_file;
    // A file someone else could have put there is neither read nor removed.
    if (!platform::os::check_trusted_path(file)) return;
    const auto bytes = platform::os::read_file_bytes(file);
    if (!bytes || !text::is_valid_utf8(*bytes)) return;
    // The record's values, pid included, are not used; only whether it parses decides removal.
    if (!read_engine_runtime(*bytes)) return;
    std::error_code ec;
    fs::remove(file, ec);
  } catch (...) {
    // Set-up goes on whatever happens here.
  }
}

}  // namespace velmar::engine
