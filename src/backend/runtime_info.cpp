#include "backend/runtime_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "backend/backend_state.h"
#include "backend/launch.h"
#include "common/text.h"
#include "diagnostics/event_log.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/trust.h"

namespace velmar::backend {
namespace {

using nlohmann::json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A JSON integer within [0, max]; floats ("8080.0", "8e3") do not count.
std::optional<std::uint64_t> bounded_integer(const json& value, std::uint64_t max) {
  if (!value.is_number_integer()) return std::nullopt;
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(signed_value);
  }
  if (n > max) return std::nullopt;
  return n;
}

// The token goes into every request head as it is: a control character there
// (CR and LF above all) could end the header line and add to the request.
// Any other text, spaces, other scripts and the empty text included, cannot.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Why a record's token cannot go into a request head (never the token itself),
// or nothing when it can. The token is well-formed UTF-8 here.
std::optional<std::string> token_fault(std::string_view token) {
  for (std::size_t at = 0; at < token.size();) {
    const auto [c, length] = text::decode_code_point(token, at);
    if (is_control(c)) return "the record's token holds a control character";
    at += length;
  }
  return std::nullopt;
}

// The record, or why a well-formed one was refused, or neither for bytes
// that are not a record (yet).
RuntimeRead parse_runtime_record(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes) || bytes.starts_with(kUtf8Bom)) return {};
  // The parser takes a NUL byte for the end of the input and would ignore what
  // follows; JSON allows none outside strings and only escaped within them.
  if (bytes.find('\0') != std::string_view::npos) return {};

  // The parser keeps the last of repeated keys; the callback sees every one.
  std::set<std::string> keys;
  bool repeated = false;
  const json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  const json doc = json::parse(bytes.begin(), bytes.end(), on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || repeated) return {};

  const auto host = doc.find("host");
  const auto port = doc.find("port");
  const auto token = doc.find("token");
  if (host == doc.end() || !host->is_string()) return {};
  if (token == doc.end() || !token->is_string()) return {};
  if (port == doc.end()) return {};
  const auto port_value = bounded_integer(*port, 65535);
  if (!port_value) return {};

  std::optional<std::uint32_t> pid_value;
  if (const auto pid = doc.find("pid"); pid != doc.end() && !pid->is_null()) {
    const auto value = bounded_integer(*pid, 4'294'967'295ULL);
    if (!value) return {};
    pid_value = static_cast<std::uint32_t>(*value);
  }
  if (auto fault = token_fault(token->get_ref<const std::string&>())) {
    return {.refusal = std::move(*fault)};
  }

  BackendInfo info;
  info.host = host->get<std::string>();
  info.port = static_cast<std::uint16_t>(*port_value);
  info.token = token->get<std::string>();
  info.pid = pid_value;
  return {.info = std::move(info)};
}

}  // namespace

nlohmann::ordered_json to_json(const BackendInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = info.host;
  out["port"] = info.port;
  out["token"] = info.token;
  if (info.pid) out["pid"] = *info.pid;
  return out;
}

std::optional<BackendInfo> parse_runtime_info(std::string_view bytes) {
  return parse_runtime_record(bytes).info;
}

RuntimeRead read_runtime_file(const std::filesystem::path& path) {
  if (auto trusted = platform::os::check_trusted_path(path); !trusted) {
    // Not written yet, or it cannot be there (the folder is missing, a file
    // of the user's stands in its way): nothing to refuse.
    if (!trusted.error().is_held_by_others()) return {};
    return {.refusal = trusted.error().text()};
  }
  const auto file = platform::os::read_stamped_file(path, kRuntimeFileMaxBytes);
  if (!file) return {};
  auto read = parse_runtime_record(file->bytes);
  if (!read.refusal.empty()) {
    read.refusal = fmt::format("{}: {}", text::path_text(path), read.refusal);
  }
  read.stamp = file->stamp;
  return read;
}

std::optional<BackendInfo> read_runtime_info(const std::filesystem::path& path) {
  return read_runtime_file(path).info;
}

LeftOverFile clear_runtime_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (auto stamp = platform::os::file_stamp(path)) return *stamp;
  return std::nullopt;
}

std::optional<BackendInfo> wait_for_runtime_info(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout,
                                                 time::Clock& clock, const RecordCheck& check,
                                                 const LeftOverFile& left_over) {
  std::string last_refusal;
  const auto refuse = [&](std::string reason) {
    if (reason == last_refusal) return;
    diagnostics::log_shell_event("warn", "sidecar_runtime_refused",
                                 json{{"path", text::path_text(path)}, {"reason", reason}});
    last_refusal = std::move(reason);
  };
  const auto start = clock.now();
  while (clock.now() - start < timeout) {
    auto read = read_runtime_file(path);
    if (!read.refusal.empty()) {
      refuse(std::move(read.refusal));
    } else if (read.info && left_over && read.stamp == left_over) {
      refuse(
          fmt::format("{}: the file was there before the backend started and has not changed since",
                      text::path_text(path)));
    } else if (read.info) {
      auto refused = check ? check(*read.info) : std::nullopt;
      if (!refused) return std::move(read.info);
      refuse(fmt::format("{}: {}", text::path_text(path), *refused));
    }
    clock.sleep_for(kRuntimeInfoPollStep);
  }
  return std::nullopt;
}

std::optional<std::string> refuse_unless_from_child(BackendState& state, const BackendInfo& info) {
  std::optional<std::uint32_t> child;
  {
    auto guard = state.child_lock.lock();
    if (state.child) child = state.child->pid();
  }
  if (!info.pid) return std::nullopt;
  if (!child) return fmt::format("the record names process {}, and no backend runs", *info.pid);
  if (*info.pid == *child || platform::os::process_group_of(*info.pid) == *child) {
    return std::nullopt;
  }
  return fmt::format("the record names process {}, not the backend started (process {})", *info.pid,
                     *child);
}

void await_backend_ready(platform::AppHandle& app, std::filesystem::path runtime_file,
                         std::string backend, std::string help, LeftOverFile left_over) {
  await_backend_ready_shared(app.states().shared_state<BackendState>(), std::move(runtime_file),
                             std::move(backend), std::move(help), left_over);
}

void await_backend_ready_shared(std::shared_ptr<BackendState> held,
                                std::filesystem::path runtime_file, std::string backend,
                                std::string help, LeftOverFile left_over) {
  auto& state = *held;
  const RecordCheck from_child = [&state](const BackendInfo& info) {
    return refuse_unless_from_child(state, info);
  };
  if (auto info = wait_for_runtime_info(runtime_file, kRuntimeInfoTimeout, state.clock, from_child,
                                        left_over)) {
    state.store_info(std::move(*info));
    diagnostics::log_shell_event("info", "backend_ready", json{{"backend", backend}});
    return;
  }
  diagnostics::log_shell_event("error", "sidecar_no_runtime_info",
                               json{{"backend", backend}, {"help", help}});
  auto guard = state.child_lock.lock();
  if (auto child = std::exchange(state.child, std::nullopt)) child->stop();
}

}  // namespace velmar::backend
