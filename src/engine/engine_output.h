// The engine's output: copied line by line into engine.log, with the notable
// lines raised into the shell's event log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace velmar::engine {

inline constexpr std::string_view kEngineLogSource = "engine";

// "error", "warn" or nothing for one output line, after full Unicode lower-casing.
std::optional<std::string_view> classify_engine_line(std::string_view line);

// The longest line the copier holds: a longer one is handed on in pieces of
// at most this size, each copied and classified as a line of its own.
inline constexpr std::size_t kMaxEngineLineBytes = 64 * 1024;

// Cuts output read in chunks into lines: a line ends at a line feed, which is
// removed together with a carriage return before it. Each byte is looked at
// once, and at most kMaxEngineLineBytes are held, however long a line runs: a
// longer line is handed on in pieces, cut before a character's start and never
// between a carriage return and whatever follows it.
class EngineLineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit EngineLineSplitter(std::size_t max_line = kMaxEngineLineBytes);
  void feed(std::string_view chunk, const Sink& sink);
  // The end of the stream: a last line without a line feed is handed on.
  void finish(const Sink& sink);
  // What the splitter holds in memory, for its callers' bounds.
  std::size_t retained_capacity() const { return line_.capacity(); }

 private:
  void append(std::string_view bytes, const Sink& sink);
  std::size_t max_line_;
  std::string line_;
};

// A thread body: appends every line of `pipe` to `log_file` and logs the
// classified ones as "engine_log"; ends when the stream ends or a read fails.
void pump_engine_output(std::unique_ptr<platform::os::InputPipe> pipe,
                        std::filesystem::path log_file);

}  // namespace velmar::engine
