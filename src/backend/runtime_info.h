// The backend's connection record, read from the runtime file that the
// backend writes once it listens, and the waits for that file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "platform/app.h"

namespace velmar::backend {

inline constexpr std::string_view kRuntimeFileName = "backend-runtime.json";
inline constexpr std::chrono::milliseconds kRuntimeInfoPollStep{150};
inline constexpr std::chrono::milliseconds kRuntimeInfoTimeout{30'000};
// A runtime file is a few dozen bytes; anything this large is not one.
inline constexpr std::size_t kRuntimeFileMaxBytes = 64 * 1024;

struct BackendInfo {
  std::string host;
  std::uint16_t port = 0;
  // Secret: never logged, never put into an error text or a crash report.
  std::string token;
  std::optional<std::uint32_t> pid;
  bool operator==(const BackendInfo&) const = default;
};

// {"host","port","token","pid"} in this order; "pid" left out when absent.
nlohmann::ordered_json to_json(const BackendInfo& info);

// The record, or nothing when the bytes are not exactly one valid runtime
// object: UTF-8 (no byte-order mark, no NUL byte), one JSON object and only white space
// after it, no top-level key twice, "host" and "token" strings, "port" an
// integer 0..65535, "pid" absent, null or an integer 0..4294967295.
std::optional<BackendInfo> parse_runtime_info(std::string_view bytes);

// The file's record, or nothing when it is missing, unreadable or invalid.
std::optional<BackendInfo> read_runtime_info(const std::filesystem::path& path);

// Tries at once and then every 150 ms until `timeout` has passed.
std::optional<BackendInfo> wait_for_runtime_info(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout,
                                                 time::Clock& clock);

// Thread body of the readiness watcher started once at set-up: stores the
// first backend's record, or after 30 s logs "sidecar_no_runtime_info" and
// terminates whatever child is stored.
void await_backend_ready(platform::AppHandle& app, std::filesystem::path runtime_file,
                         std::string backend, std::string help);

}  // namespace velmar::backend
