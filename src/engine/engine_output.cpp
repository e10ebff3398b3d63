#include "engine/engine_output.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "diagnostics/event_log.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace velmar::engine {
namespace {

struct Pattern {
  std::string_view text;
  std::string_view level;
};

// Every "error" pattern comes before the "warn" ones: a line with both is an error.
constexpr std::array<Pattern, 11> kPatterns = {{
    {"level=error", "error"},
    {"error loading", "error"},
    {"unable to load", "error"},
    {"failed", "error"},
    {"panic", "error"},
    {"| 500 ", "error"},
    {"| 400 ", "error"},
    {"| 404 ", "error"},
    {"| 503 ", "error"},
    {"level=warn", "warn"},
    {"warning", "warn"},
}};

constexpr std::size_t kReadChunk = 8192;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void handle_line(std::string_view line, platform::os::LineAppender& file) {
  file.write_line(line);
  if (const auto level = classify_engine_line(line)) {
    diagnostics::log_event(kEngineLogSource, *level, "engine_log",
                           nlohmann::json{{"detail", std::string(line)}});
  }
}

}  // namespace

std::optional<std::string_view> classify_engine_line(std::string_view line) {
  const std::string lowered = platform::os::unicode_lower(line);
  for (const Pattern& pattern : kPatterns) {
    if (lowered.find(pattern.text) != std::string::npos) return pattern.level;
  }
  return std::nullopt;
}

EngineLineSplitter::EngineLineSplitter(std::size_t max_line)
    : max_line_(std::max<std::size_t>(max_line, 8)) {
  line_.reserve(max_line_);
}

void EngineLineSplitter::append(std::string_view bytes, const Sink& sink) {
  while (line_.size() + bytes.size() > max_line_) {
    const std::size_t room = max_line_ - line_.size();
    line_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    // Cut before the character that the next byte continues, and keep a
    // carriage return with what follows it (it may end the line).
    std::size_t cut = line_.size();
    if (is_continuation(bytes.front())) {
      std::size_t lead = cut;
      while (lead > 0 && cut - lead < 3 && is_continuation(line_[lead - 1])) --lead;
      if (lead > 0 && static_cast<unsigned char>(line_[lead - 1]) >= 0xC0) cut = lead - 1;
    }
    if (cut > 0 && line_[cut - 1] == '\r') --cut;
    if (cut == 0) cut = line_.size();
    sink(std::string_view(line_).substr(0, cut));
    line_.erase(0, cut);
  }
  line_.append(bytes);
}

void EngineLineSplitter::feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    if (feed == std::string_view::npos) {
      append(chunk, sink);
      return;
    }
    append(chunk.substr(0, feed), sink);
    chunk.remove_prefix(feed + 1);
    std::string_view line(line_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    sink(line);
    line_.clear();
  }
}

void EngineLineSplitter::finish(const Sink& sink) {
  if (!line_.empty()) sink(line_);
  line_.clear();
}

void pump_engine_output(std::unique_ptr<platform::os::InputPipe> pipe,
                        std::filesystem::path log_file) {
  platform::os::LineAppender file(log_file);
  if (!pipe) return;
  // Lines are kept as the engine's raw bytes; only the event log's copy is
  // made valid UTF-8 (by the event log itself).
  EngineLineSplitter splitter;
  const EngineLineSplitter::Sink sink = [&file](std::string_view line) { handle_line(line, file); };
  std::array<char, kReadChunk> buffer;
  bool at_end = false;
  while (true) {
    const auto count = pipe->read(std::span<char>(buffer));
    if (!count) break;
    if (*count == 0) {
      at_end = true;
      break;
    }
    splitter.feed(std::string_view(buffer.data(), *count), sink);
  }
  // A last line without a line feed still counts.
  if (at_end) splitter.finish(sink);
  pipe.reset();
}

}  // namespace velmar::engine
