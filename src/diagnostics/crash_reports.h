// Crash records across runs: one JSON report per crash in the crash directory,
// the session marker that a run leaves behind unless it ends cleanly, the
// summary computed from both at start-up, and the process-wide quitting flag.
//
// Report names are "crash-YYYYMMDD-HHMMSSmmm.json" (UTC). A second report in
// the same millisecond never replaces the first: files are created exclusively,
// and a taken name gets a counter, "crash-YYYYMMDD-HHMMSSmmm_001.json" up to
// "_999". "_" sorts after ".", so the counted names sort after the plain one
// and before the next millisecond's, and they still begin with "crash-" and
// end with ".json" as listing, acknowledging and start-up detection expect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/crash_state.h"

namespace velmar::diagnostics {

inline constexpr std::string_view kCrashReportPrefix = "crash-";
inline constexpr std::string_view kCrashReportSuffix = ".json";
inline constexpr std::string_view kAcknowledgedSuffix = ".json.ack";
inline constexpr std::string_view kSessionMarkerFileName = "session.lock";
inline constexpr std::size_t kMaxAcknowledgedReports = 10;
// Counted names per millisecond beyond the plain one; past that a report is lost.
inline constexpr unsigned kMaxSameMillisecondReports = 999;
inline constexpr std::string_view kReportArch = "x86_64";
inline constexpr std::string_view kReportOs = "linux";

// crash_dir()/session.lock, resolved now.
std::filesystem::path session_marker_path();

// "crash-YYYYMMDD-HHMMSSmmm.json" for `at` (UTC).
std::string crash_report_file_name(std::chrono::system_clock::time_point at);

// Writes one report {app_version, arch, details, kind, os, ts}: compact, sorted
// keys, no final line feed; the crash directory is created. Never throws, never
// fails visibly; any thread.
void write_crash_report(std::string_view kind, const nlohmann::json& details) noexcept;

// The same with both clock readings given (`ts` stamps the content, `name_time`
// the file name). Returns the written file, or nothing when it was lost.
std::optional<std::filesystem::path> write_crash_report_at(
    std::string_view kind, const nlohmann::json& details, std::chrono::system_clock::time_point ts,
    std::chrono::system_clock::time_point name_time) noexcept;

// The unacknowledged reports, oldest first (by file-name bytes); empty when the
// crash directory cannot be read.
std::vector<std::filesystem::path> list_crash_reports();

// The previous run's summary; logs "previous_crash_detected" when it crashed and
// writes this run's session marker. Call once, after the single-instance check.
CrashState detect_previous_crash();

// Writes {"pid","started_at"} for this process to the session marker; failures ignored.
void write_session_marker();

// The `pid` of a session marker: nothing unless the file holds exactly one JSON
// object whose `pid` is a non-negative integer without fraction or exponent, below 2^32.
std::optional<std::uint32_t> read_session_marker_pid(const std::filesystem::path& marker);

// Renames every unacknowledged report to ".json.ack" and keeps the newest 10
// acknowledged ones. Failures are ignored.
void acknowledge_crash();

// Sets the quitting flag, logs "app_quit" and removes the session marker. May run
// several times.
void mark_clean_exit();
// Sets the quitting flag alone, for a quit that first waits for the page: the
// children are neither restarted nor reported from here on, while the session
// marker stays until mark_clean_exit, so a crash during the wait is reported.
void set_quitting() noexcept;

// True once the shell has begun to quit (atomic load).
bool quitting() noexcept;
// The flag itself, for readers that want their own memory order. The shell sets
// it only through mark_clean_exit and set_quitting; it never goes back to false there.
std::atomic<bool>& quitting_flag() noexcept;

}  // namespace velmar::diagnostics
