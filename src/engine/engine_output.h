// The engine's output: copied line by line into engine.log, with the notable
// lines raised into the shell's event log.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/os/process.h"

namespace velmar::engine {

inline constexpr std::string_view kEngineLogSource = "engine";

// "error", "warn" or nothing for one output line, after full Unicode lower-casing.
std::optional<std::string_view> classify_engine_line(std::string_view line);

// A thread body: appends every line of `pipe` to `log_file` and logs the
// classified ones as "engine_log"; ends when the stream ends or a read fails.
void pump_engine_output(std::unique_ptr<platform::os::InputPipe> pipe,
                        std::filesystem::path log_file);

}  // namespace velmar::engine
