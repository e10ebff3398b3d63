// The backend's connection record, read from the runtime file that the
// backend writes once it listens, and the waits for that file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "platform/app.h"
#include "platform/os/files.h"

namespace velmar::backend {

struct BackendState;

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
// integer 0..65535, "pid" absent, null or an integer 0..4294967295. The token
// goes into request heads as it is, so it may hold no control character (C0,
// DEL, C1); any other text, the empty one included, is taken.
std::optional<BackendInfo> parse_runtime_info(std::string_view bytes);

// A read of the runtime file: the record, or nothing and, when the file was
// refused rather than missing or invalid, why ("{path} is not safe to use: ...",
// or "{path}: " and what is wrong with its token, never the token itself).
struct RuntimeRead {
  std::optional<BackendInfo> info;
  std::string refusal;
  // The stamp of the file the record was read from.
  std::optional<platform::os::FileStamp> stamp;
};

// Reads the file only when no other user can have written or replaced it
// (it and the folders above it belong to the user or root, see trust.h).
RuntimeRead read_runtime_file(const std::filesystem::path& path);

// The file's record, or nothing when it is missing, unreadable, refused or invalid.
std::optional<BackendInfo> read_runtime_info(const std::filesystem::path& path);

// Why a record may not be taken (a text naming the reason), or nothing when it may.
using RecordCheck = std::function<std::optional<std::string>(const BackendInfo&)>;

// What still stands at the runtime file's name just before a launch: nothing,
// or the stamp of a file that could not be deleted (a read-only folder, say).
using LeftOverFile = std::optional<platform::os::FileStamp>;

// Deletes the runtime file before a launch (failures ignored) and notes what
// is still there.
LeftOverFile clear_runtime_file(const std::filesystem::path& path);

// Tries at once and then every 150 ms until `timeout` has passed. A file that
// is refused, that is still the file `left_over` from before the launch,
// unchanged, or whose record `check` refuses, counts as not there yet; each
// new reason is logged once ("sidecar_runtime_refused").
std::optional<BackendInfo> wait_for_runtime_info(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout,
                                                 time::Clock& clock, const RecordCheck& check = {},
                                                 const LeftOverFile& left_over = std::nullopt);

// A record that names a process is the backend's only when it names the
// stored child, or one in that child's process group (a launcher that runs the
// server as its own child): a record left by an earlier backend is refused
// with the reason. A record without a pid is taken; a left-over one is told
// by its file instead (see wait_for_runtime_info).
std::optional<std::string> refuse_unless_from_child(BackendState& state, const BackendInfo& info);

// Thread body of the readiness watcher started once at set-up: stores the
// first backend's record, or after 30 s logs "sidecar_no_runtime_info" and
// terminates whatever child is stored.
void await_backend_ready(platform::AppHandle& app, std::filesystem::path runtime_file,
                         std::string backend, std::string help, LeftOverFile left_over = {});
// The same, holding the state itself: for a detached watcher, which must not
// reach into an application that has ended before it.
void await_backend_ready_shared(std::shared_ptr<BackendState> state,
                                std::filesystem::path runtime_file, std::string backend,
                                std::string help, LeftOverFile left_over = {});

}  // namespace velmar::backend
