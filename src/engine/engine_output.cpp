#include "engine/engine_output.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "diagnostics/child_output.h"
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

void pump_engine_output(std::unique_ptr<platform::os::InputPipe> pipe,
                        std::filesystem::path log_file) {
  // Lines are kept as the engine's raw bytes; only the event log's copy is
  // made valid UTF-8 (by the event log itself).
  diagnostics::copy_child_output(
      std::move(pipe), log_file,
      [](std::string_view line, bool, platform::os::LineAppender& log) { handle_line(line, log); });
}

}  // namespace velmar::engine
