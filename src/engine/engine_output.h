// The engine's output: copied line by line into engine.log, with the notable
// lines raised into the shell's event log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/line_splitter.h"
#include "platform/os/process.h"

namespace velmar::engine {

inline constexpr std::string_view kEngineLogSource = "engine";

// "error", "warn" or nothing for one output line, after full Unicode lower-casing.
std::optional<std::string_view> classify_engine_line(std::string_view line);

// The engine's copy cuts lines by the shared rule: a line longer than this
// is handed on in pieces, each copied and classified as a line of its own.
inline constexpr std::size_t kMaxEngineLineBytes = kMaxOutputLineBytes;
using EngineLineSplitter = LineSplitter;

// A thread body: appends every line of `pipe` to `log_file` and logs the
// classified ones as "engine_log"; ends when the stream ends or a read fails
// (diagnostics::copy_child_output).
void pump_engine_output(std::unique_ptr<platform::os::InputPipe> pipe,
                        std::filesystem::path log_file);

}  // namespace velmar::engine
