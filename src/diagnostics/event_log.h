// The shell's event log (JSON Lines in the log directory) and its plain text
// logs: the line appender, the backend's output log and the front-end fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::diagnostics {

// The `source` of every line the shell writes about itself.
inline constexpr std::string_view kShellSource = "shell";
inline constexpr std::string_view kEventLogFileName = "shell-events.jsonl";
inline constexpr std::string_view kBackendLogFileName = "backend.log";
inline constexpr std::string_view kBackendLogPreviousFileName = "backend.log.1";
inline constexpr std::string_view kFrontendFallbackFileName = "frontend-fallback.jsonl";
// Its one older copy: the page logs through this file on every failed poll
// while the backend is down, so it is bounded like backend.log.
inline constexpr std::string_view kFrontendFallbackPreviousFileName = "frontend-fallback.jsonl.1";
// backend.log is moved aside before a launch only when strictly larger than this.
inline constexpr std::uintmax_t kBackendLogRotateBytes = 1'048'576;
// Front-end fallback lines are cut to this many code points.
inline constexpr std::size_t kFrontendLineMaxChars = 10'000;
inline constexpr std::size_t kTailBlockSize = 64 * 1024;
// At most this many bytes of a log's tail reach the recovery screen: a log
// that is one endless line (a progress bar redrawn with carriage returns)
// must not freeze the main thread or fill memory. The most lines the screen
// asks for (500) fit when they are ordinary event-log lines.
inline constexpr std::size_t kTailMaxBytes = 128 * 1024;

// log_dir()/kEventLogFileName, resolved now.
std::filesystem::path event_log_path();

// Appends {"event","fields","level","source","ts"} as one compact line with
// sorted keys; `fields` null leaves the key out. Never throws, never reports;
// any thread. Invalid UTF-8 in texts is written as U+FFFD.
void log_event(std::string_view source, std::string_view level, std::string_view event,
               const nlohmann::json& fields);
void log_shell_event(std::string_view level, std::string_view event,
                     const nlohmann::json& fields = nullptr);

// From here on, lines wait in memory, each with the file it was meant for,
// until release_event_log: at start-up nothing may reach a folder before the
// folder has been checked. Lines held at the end of the process are lost.
void hold_event_log();
// Writes the held lines, each into its own folder when that folder passes
// prepare_app_folder (else it is dropped), and stops holding.
void release_event_log();

// Creates the missing directories above `path` and appends `text` + "\n" in a
// single append-mode write, so lines from concurrent writers never interleave.
// Failures are ignored.
void append_line(const std::filesystem::path& path, std::string_view text);

// Called before every backend launch: moves a backend.log larger than 1 MiB
// to backend.log.1 (replacing it), appends the start header and returns the
// path of backend.log. Never fails.
std::filesystem::path prepare_backend_log();

// Appends the first 10,000 code points of `line` to the front-end fallback log.
void append_frontend_fallback(std::string_view line);

// The last `n` lines of a text file joined with "\n" (no final line feed; a CR
// before a LF is dropped; a final LF does not start an empty line), of which
// only as many whole lines as fit in `max_bytes` are kept: never part of a
// line, so a last line longer than `max_bytes` gives "". Reads backwards from the end in blocks of
// `block_size` bytes and stops once enough lines are found or once it holds enough bytes for
// `max_bytes` of text (at most 2 * max_bytes + 4), so only the bytes read are checked for valid
// UTF-8. Nothing when the file cannot be read or those bytes are not valid UTF-8.
std::optional<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t n,
                                           std::size_t block_size = kTailBlockSize,
                                           std::size_t max_bytes = kTailMaxBytes);

}  // namespace velmar::diagnostics
