#include "diagnostics/event_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "common/time.h"
#include "diagnostics/paths.h"
#include "platform/os/files.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;

// Moves `name` to `previous` (replacing it) once it is larger than the
// rotation size; a file of exactly that size stays. Failures leave both as
// they were.
void rotate_when_full(const platform::os::Directory& dir, std::string_view name,
                      std::string_view previous) {
  const auto size = dir.entry_size(name);
  if (size && *size > kBackendLogRotateBytes) (void)dir.rename_entry(name, previous);
}

// Appends `text` and a line feed to the file `name` in `dir` in one write.
void append_line_in(const platform::os::Directory& dir, std::string_view name,
                    std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\n');
  (void)dir.append_bytes(name, bytes);
}

// Lines logged while the shell's folders are not yet checked.
struct HeldLines {
  std::mutex mutex;
  bool holding = false;
  std::vector<std::pair<fs::path, std::string>> lines;
};

HeldLines& held() {
  static HeldLines lines;
  return lines;
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}
}  // namespace

fs::path event_log_path() {
  return log_dir() / std::string(kEventLogFileName);
}

void log_event(std::string_view source, std::string_view level, std::string_view event,
               const nlohmann::json& fields) {
  // Logging must never take its caller down, whatever it is handed.
  try {
    nlohmann::json line = {
        {"ts", time::rfc3339_now()},
        {"level", std::string(level)},
        {"source", std::string(source)},
        {"event", std::string(event)},
    };
    if (!fields.is_null()) line["fields"] = fields;
    auto path = event_log_path();
    auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
      auto& waiting = held();
      std::lock_guard lock(waiting.mutex);
      if (waiting.holding) {
        waiting.lines.emplace_back(std::move(path), std::move(text));
        return;
      }
    }
    append_line(path, text);
  } catch (...) {
  }
}

void log_shell_event(std::string_view level, std::string_view event, const nlohmann::json& fields) {
  log_event(kShellSource, level, event, fields);
}

void hold_event_log() {
  auto& waiting = held();
  std::lock_guard lock(waiting.mutex);
  waiting.holding = true;
}

void release_event_log() {
  std::vector<std::pair<fs::path, std::string>> lines;
  {
    auto& waiting = held();
    std::lock_guard lock(waiting.mutex);
    waiting.holding = false;
    lines.swap(waiting.lines);
  }
  // A line logged before the log folder changed goes where it was meant to,
  // once that folder too has been looked at.
  std::map<fs::path, bool> usable;
  for (const auto& [path, text] : lines) {
    const auto folder = path.parent_path();
    auto [it, added] = usable.try_emplace(folder, false);
    if (added) it->second = prepare_app_folder(folder, true).has_value();
    if (it->second) append_line(path, text);
  }
}

void append_line(const fs::path& path, std::string_view text) {
  try {
    auto dir = open_app_folder(path.parent_path());
    if (!dir) return;
    append_line_in(*dir, path.filename().native(), text);
  } catch (...) {
  }
}

fs::path prepare_backend_log() {
  const fs::path dir = log_dir();
  if (auto folder = open_app_folder(dir)) {
    rotate_when_full(*folder, kBackendLogFileName, kBackendLogPreviousFileName);
    append_line_in(*folder, kBackendLogFileName,
                   fmt::format("--- backend start {} ---", time::rfc3339_now()));
  }
  return dir / std::string(kBackendLogFileName);
}

void append_frontend_fallback(std::string_view line) {
  auto folder = open_app_folder(log_dir());
  if (!folder) return;
  rotate_when_full(*folder, kFrontendFallbackFileName, kFrontendFallbackPreviousFileName);
  append_line_in(*folder, kFrontendFallbackFileName,
                 text::truncate_code_points(line, kFrontendLineMaxChars));
}

std::optional<std::string> read_tail_lines(const fs::path& path, std::size_t n,
                                           std::size_t block_size, std::size_t max_bytes) {
  // A directory opens like a file here but is not text.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  auto file = platform::os::open_file(path, platform::os::OpenOptions::read());
  if (!file) return std::nullopt;
  const auto file_size = file->size();
  if (!file_size) return std::nullopt;
  const std::uint64_t size = *file_size;
  if (n == 0) return std::string();
  block_size = std::max<std::size_t>(block_size, 1);
  // Each byte of text comes from one byte read, or two for a CR dropped before
  // its LF; the final LF and a character cut by the start of the read region
  // (at most three bytes) give none. So this many bytes always hold the last
  // `max_bytes` of the text, whether or not the n-th line starts among them.
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t max_read =
      max_bytes >= (kNoLimit - 4) / 2 ? kNoLimit : 2 * static_cast<std::uint64_t>(max_bytes) + 4;

  // Scan backwards block by block for the n-th line feed before the last
  // line; a line feed that ends the file closes the last line instead.
  std::vector<std::string> blocks;  // last block first
  std::uint64_t read_start = size;
  std::optional<std::uint64_t> tail_start;
  std::size_t feeds = 0;
  while (read_start > 0 && !tail_start && size - read_start < max_read) {
    const std::uint64_t len =
        std::min<std::uint64_t>({block_size, read_start, max_read - (size - read_start)});
    read_start -= len;
    std::string block(static_cast<std::size_t>(len), '\0');
    const auto got = file->read_at(block, read_start);
    if (!got || *got != len) return std::nullopt;
    for (std::size_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n' || read_start + i == size - 1) continue;
      if (++feeds == n) {
        tail_start = read_start + i + 1;
        break;
      }
    }
    blocks.push_back(std::move(block));
  }

  std::string data;
  data.reserve(static_cast<std::size_t>(size - read_start));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) data += *it;

  // Every byte read is checked, the partial line before the tail included,
  // except a character cut by the start of the read region (at most three
  // continuation bytes): its lead byte lies outside what was read.
  std::string_view checked(data);
  if (read_start > 0) {
    std::size_t skip = 0;
    while (skip < 3 && skip < checked.size() && is_continuation(checked[skip])) ++skip;
    checked.remove_prefix(skip);
  }
  if (!text::is_valid_utf8(checked)) return std::nullopt;

  // Without the n-th line feed among the bytes read, the tail starts before
  // them: what was read is its end.
  std::string_view tail(data);
  tail.remove_prefix(static_cast<std::size_t>(tail_start.value_or(read_start) - read_start));
  std::string out;
  if (tail.empty()) return out;
  const bool final_feed = tail.back() == '\n';
  if (final_feed) tail.remove_suffix(1);
  out.reserve(tail.size());
  for (std::size_t pos = 0;;) {
    const std::size_t feed = tail.find('\n', pos);
    std::string_view line =
        tail.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos);
    // Only a CR that stands before a line feed belongs to the line ending.
    const bool ended_by_feed = feed != std::string_view::npos || final_feed;
    if (ended_by_feed && line.ends_with('\r')) line.remove_suffix(1);
    if (pos != 0) out.push_back('\n');
    out.append(line);
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  if (out.size() > max_bytes) {
    // Whole lines only: the lines that do not fit go from the front, a line
    // cut by the start of the read region with them.
    const std::size_t cut = out.size() - max_bytes;
    const std::size_t feed = out.find('\n', cut - 1);
    out.erase(0, feed == std::string::npos ? out.size() : feed + 1);
  }
  return out;
}

}  // namespace velmar::diagnostics
