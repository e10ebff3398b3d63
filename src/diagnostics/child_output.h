// Copying a child's output into its log: the one copier under the backend's
// backend.log and the engine's engine.log, each with its own handling of a line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/process.h"

namespace velmar::diagnostics {

// Writes one line, or one piece of a line longer than kMaxOutputLineBytes
// (`ends_line` false: the next piece continues it), into the open log.
using ChildOutputWriter =
    std::function<void(std::string_view piece, bool ends_line, platform::os::LineAppender& log)>;

// A thread body: hands each line of the pipe's output (copy_lines in
// common/line_splitter.h: until the stream ends or a read fails, a last line
// without a line feed included) to `write` with the log at `log_file`, opened
// for appending. A log that cannot be opened drops the writes while the pipe
// is still drained, so the child never blocks on it.
void copy_child_output(std::unique_ptr<platform::os::InputPipe> pipe,
                       const std::filesystem::path& log_file, const ChildOutputWriter& write);

}  // namespace velmar::diagnostics
