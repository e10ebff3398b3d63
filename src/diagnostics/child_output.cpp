/*
 * Drains a child's pipe into a log opened for appending, passing every line or piece through the
 * caller's writer; copy_lines handles the reading and the splitting.
 */
#include "diagnostics/child_output.h"

#include <optional>
#include <span>

#include "common/line_splitter.h"

namespace velmar::diagnostics {

void copy_child_output(std::unique_ptr<platform::os::InputPipe> pipe,
                       const std::filesystem::path& log_file, const ChildOutputWriter& write) {
  if (!pipe) return;
  platform::os::LineAppender log(log_file);
  const LineSplitter::PieceSink sink = [&](std::string_view piece, bool ends_line) {
    write(piece, ends_line, log);
  };
  copy_lines(
      [&pipe](std::span<char> buffer) -> std::optional<std::size_t> {
        const auto count = pipe->read(buffer);
        // A failed read becomes nullopt, which ends the copy just as the stream's end does.
        if (!count) return std::nullopt;
        return *count;
      },
      sink);
}

}  // namespace velmar::diagnostics
