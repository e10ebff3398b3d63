/*
 * Writes and lists crash reports and tracks whether the last session ended cleanly. Reports are
 * compact JSON files in crash_dir(), created exclusively under a millisecond-stamped name with
 * numbered fallbacks, and read back sorted by name bytes. At start-up detect_previous_crash counts
 * the reports and checks the session marker, then writes a fresh marker; mark_clean_exit removes
 * it, so a marker found at the next start means an unclean shutdown. acknowledge_crash renames
 * reports to ".ack" and prunes the oldest acknowledged ones. A process-wide atomic records that
 * quitting has begun.
 */
#include "diagnostics/crash_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "app_config/identity.h"
#include "common/text.h"
#include "common/time.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;

// Shared by mark_clean_exit, set_quitting, quitting and quitting_flag.
std::atomic<bool> g_quitting{false};

// Single-line JSON; the replace handler substitutes invalid UTF-8 instead of throwing.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// symlink_status makes a dangling link count as present; a failed status counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Creates `name` in `dir` only when nothing is there yet and writes `bytes` whole.
enum class Created { kWritten, kTaken, kFailed };
Created create_exclusive(const platform::os::Directory& dir, const std::string& name,
                         std::string_view bytes) {
  const fs::path path = dir.path() / name;
  auto file =
      dir.open_file(name, {.access = platform::os::OpenOptions::Access::Write, .exclusive = true});
  // EEXIST means the name is taken, so the caller tries the next suffix; any other error is a
  // plain failure.
  if (!file) return file.error().code() == EEXIST ? Created::kTaken : Created::kFailed;
  bool ok = file->write_all(bytes).has_value();
  ok = file->close().has_value() && ok;
  if (!ok) {
    // A half-written report would count as a crash with no kind.
    std::error_code ec;
    fs::remove(path, ec);
    return Created::kFailed;
  }
  return Created::kWritten;
}

void sort_by_name_bytes(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

// An unreadable file, non-object JSON or a missing or non-string "kind" all yield no kind, never
// an error.
std::optional<std::string> report_kind(const fs::path& report) {
  const auto bytes = platform::os::read_file_bytes(report);
  if (!bytes) return std::nullopt;
  const auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  return kind->get<std::string>();
}

}  // namespace

fs::path session_marker_path() {
  return crash_dir() / std::string(kSessionMarkerFileName);
}

std::string crash_report_file_name(std::chrono::system_clock::time_point at) {
  using std::chrono::floor;
  // Milliseconds within the second: at 12:00:05.042, 5.042 s floored to ms minus 5 s leaves 42,
  // printed as "042".
  const auto millis = floor<std::chrono::milliseconds>(at) - floor<std::chrono::seconds>(at);
  return fmt::format("{}{}{:03}{}", kCrashReportPrefix, time::file_stamp(at), millis.count(),
                     kCrashReportSuffix);
}

void write_crash_report(std::string_view kind, const nlohmann::json& details) noexcept {
  try {
    const auto ts = std::chrono::system_clock::now();
    write_crash_report_at(kind, details, ts, std::chrono::system_clock::now());
  } catch (...) {
  }
}

std::optional<fs::path> write_crash_report_at(
    std::string_view kind, const nlohmann::json& details, std::chrono::system_clock::time_point ts,
    std::chrono::system_clock::time_point name_time) noexcept {
  try {
    nlohmann::json report = nlohmann::json::object();
    report["ts"] = time::rfc3339(ts);
    report["kind"] = std::string(kind);
    report["details"] = details;
    report["app_version"] = std::string(app_config::kVersion);
    report["os"] = std::string(kReportOs);
    report["arch"] = std::string(kReportArch);
    const std::string bytes = compact(report);

    const fs::path dir = crash_dir();
    auto folder = open_app_folder(dir);
    if (!folder) return std::nullopt;

    std::string name = crash_report_file_name(name_time);
    // With the suffix removed, collisions become "{stem}_001{suffix}", "{stem}_002{suffix}" and so
    // on; n runs from 0 to kMaxSameMillisecondReports, one more try than that limit.
    const std::string stem = name.substr(0, name.size() - kCrashReportSuffix.size());
    for (unsigned n = 0; n <= kMaxSameMillisecondReports; ++n) {
      if (n > 0) name = fmt::format("{}_{:03}{}", stem, n, kCrashReportSuffix);
      const fs::path path = dir / name;
      // An acknowledged report keeps its name; renaming a new one onto it would replace it.
      if (entry_exists(dir / (name + ".ack"))) continue;
      switch (create_exclusive(*folder, name, bytes)) {
        case Created::kWritten:
          return path;
        case Created::kTaken:
          continue;
        case Created::kFailed:
          return std::nullopt;
      }
    }
  } catch (...) {
  }
  // Reached when every name for this millisecond was taken or acknowledged, or when something
  // threw.
  return std::nullopt;
}

std::vector<fs::path> list_crash_reports() {
  std::vector<fs::path> reports;
  try {
    std::error_code ec;
    fs::directory_iterator it(crash_dir(), ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // A name that is not valid UTF-8 is never counted as a report.
      if (!text::is_valid_utf8(name)) continue;
      // An acknowledged report is named report + ".ack", so it no longer ends with the report
      // suffix and drops out here.
      if (name.starts_with(kCrashReportPrefix) && name.ends_with(kCrashReportSuffix)) {
        reports.push_back(it->path());
      }
    }
    sort_by_name_bytes(reports);
  } catch (...) {
  }
  return reports;
}

CrashState detect_previous_crash() {
  const fs::path marker = session_marker_path();
  std::error_code ec;
  const auto status = fs::status(marker, ec);
  // A marker left behind means the last session never reached mark_clean_exit; a status error
  // counts as no marker.
  const bool stale = !ec && fs::exists(status);

  const auto reports = list_crash_reports();
  CrashState state;
  state.reports = static_cast<std::uint32_t>(reports.size());
  // Reports take precedence: the kind comes from the last report in name order, and a marker with
  // no reports is reported as "unclean_shutdown".
  if (!reports.empty()) {
    state.crashed = true;
    state.last_kind = report_kind(reports.back());
  } else if (stale) {
    state.crashed = true;
    state.last_kind = "unclean_shutdown";
  }
  if (state.crashed) {
    log_shell_event("warn", "previous_crash_detected",
                    nlohmann::json{{"reports", state.reports}, {"stale_lock", stale}});
  }

  // Written after the check, so this session's own marker is never taken for a stale one.
  write_session_marker();
  return state;
}

void write_session_marker() {
  try {
    const fs::path marker = session_marker_path();
    auto folder = open_app_folder(marker.parent_path());
    if (!folder) return;
    nlohmann::json content = nlohmann::json::object();
    content["pid"] = platform::os::current_pid();
    content["started_at"] = time::rfc3339_now();
    const std::string bytes = compact(content);
    // Through a fresh file and a rename: a link planted at the marker's name
    // is replaced, never followed into a file of the user's.
    (void)folder->replace_file_bytes(marker.filename().native(), bytes);
  } catch (...) {
  }
}

std::optional<std::uint32_t> read_session_marker_pid(const fs::path& marker) {
  try {
    const auto bytes = platform::os::read_file_bytes(marker);
    if (!bytes) return std::nullopt;
    const auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto pid = value.find("pid");
    // Negative numbers parse as signed, fractions and exponents as floating point.
    if (pid == value.end() || !pid->is_number_unsigned()) return std::nullopt;
    const auto number = pid->get<std::uint64_t>();
    // Values above UINT32_MAX, such as 4294967296, are rejected rather than wrapped.
    if (number > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  } catch (...) {
    return std::nullopt;
  }
}

void acknowledge_crash() {
  try {
    // Renaming takes the reports out of list_crash_reports, so the next start no longer counts
    // them; a report whose rename fails stays counted.
    for (const auto& report : list_crash_reports()) {
      fs::path acknowledged = report;
      acknowledged += ".ack";
      std::error_code ec;
      fs::rename(report, acknowledged, ec);
    }

    std::error_code ec;
    fs::directory_iterator it(crash_dir(), ec);
    if (ec) return;
    std::vector<fs::path> acknowledged;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (text::path_text(it->path()).ends_with(kAcknowledgedSuffix)) {
        acknowledged.push_back(it->path());
      }
    }
    sort_by_name_bytes(acknowledged);
    // Keeps the last kMaxAcknowledgedReports files in name order: with 12 files and a limit of 10,
    // i runs over 0 and 1, so the first two are removed.
    for (std::size_t i = 0; i + kMaxAcknowledgedReports < acknowledged.size(); ++i) {
      fs::remove(acknowledged[i], ec);
    }
  } catch (...) {
  }
}

void mark_clean_exit() {
  // Set first, so the flag is already up while the quit is logged and the marker removed.
  g_quitting.store(true, std::memory_order_seq_cst);
  log_shell_event("info", "app_quit");
  std::error_code ec;
  // With the marker gone, the next start's detect_previous_crash sees no unclean shutdown.
  fs::remove(session_marker_path(), ec);
}

void set_quitting() noexcept {
  g_quitting.store(true, std::memory_order_seq_cst);
}

bool quitting() noexcept {
  return g_quitting.load();
}

std::atomic<bool>& quitting_flag() noexcept {
  return g_quitting;
}

}  // namespace velmar::diagnostics
