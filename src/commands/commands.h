// The bodies of the shell's commands, each answering with the compact JSON of
// its result (records in field order) or its error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "platform/app.h"

namespace velmar::commands {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Compact JSON text of a result; invalid UTF-8 never makes it throw.
std::string encode_result(const nlohmann::ordered_json& value);

struct LogTail {
  std::string name;
  std::string path;
  std::string tail;
  bool present = false;
};

inline constexpr std::uint64_t kDefaultRecoveryLines = 30;
inline constexpr std::uint64_t kMaxRecoveryLines = 500;

// The last `lines` lines of each log, in the order given.
std::vector<LogTail> collect_log_tails(
    const std::vector<std::pair<std::string, std::filesystem::path>>& logs, std::size_t lines);

CommandResult crash_state(platform::AppHandle& app);
CommandResult acknowledge_crash();
CommandResult append_frontend_log(const std::string& line);
CommandResult recovery_info(platform::AppHandle& app, std::optional<std::uint64_t> lines);
CommandResult reveal_path(const std::string& path);
CommandResult reset_app_config();
CommandResult export_diagnostics_bundle();
CommandResult get_engine_info(platform::AppHandle& app);
CommandResult start_engine(platform::AppHandle& app);
CommandResult stop_engine(platform::AppHandle& app);
CommandResult restart_engine(platform::AppHandle& app);

// The blocking parts of the asynchronous commands.
inline constexpr std::chrono::milliseconds kBackendInfoWait{35'000};
inline constexpr std::chrono::milliseconds kBackendInfoPoll{150};
CommandResult wait_for_backend_info(platform::AppHandle& app, time::Clock& clock,
                                    std::chrono::milliseconds wait = kBackendInfoWait);
CommandResult restart_backend(platform::AppHandle& app);

// The proposed name of an exported session archive, in local time.
std::string session_archive_name(std::chrono::system_clock::time_point now);

}  // namespace velmar::commands
