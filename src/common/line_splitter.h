// Cutting a child's output, read in chunks, into lines with bounded memory:
// the one line rule of every output copier.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmar {

// The longest line a splitter holds: a longer one is handed on in pieces of
// at most this size.
inline constexpr std::size_t kMaxOutputLineBytes = 64 * 1024;

// A line ends at a line feed, which is removed together with a carriage
// return before it. Each byte is looked at once, and at most `max_line` bytes
// are held however long a line runs: a longer line is handed on in pieces, cut
// before a character's start and never between a carriage return and whatever
// follows it.
class LineSplitter {
 public:
  // Each line, and each piece of a longer one, as a line of its own.
  using Sink = std::function<void(std::string_view line)>;
  // A line or a piece of one: `ends_line` is false when the next piece
  // continues the same line.
  using PieceSink = std::function<void(std::string_view piece, bool ends_line)>;

  explicit LineSplitter(std::size_t max_line = kMaxOutputLineBytes);
  void feed(std::string_view chunk, const PieceSink& sink);
  void feed(std::string_view chunk, const Sink& sink);
  // The end of the stream: a last line without a line feed is handed on.
  void finish(const PieceSink& sink);
  void finish(const Sink& sink);
  // What the splitter holds in memory, for its callers' bounds.
  std::size_t retained_capacity() const { return line_.capacity(); }

 private:
  void append(std::string_view bytes, const PieceSink& sink);
  void cut_and_append(std::string_view bytes, bool may_hold, const PieceSink& sink);
  void release_held_cr(const PieceSink& sink);
  std::size_t max_line_;
  std::string line_;
  // A carriage return after `max_line` bytes: the line's end if a line feed follows.
  bool held_cr_ = false;
};

// Reads into the buffer it is given: the count of bytes read, 0 at the end of
// the stream, nothing when the read failed.
using ChunkReader = std::function<std::optional<std::size_t>(std::span<char> buffer)>;

// What the copiers read at a time.
inline constexpr std::size_t kOutputReadBytes = 8192;

// The copiers' loop: reads until the stream ends or a read fails and hands
// every line to `sink` through one splitter. Either way a last line without a
// line feed is handed on: nothing that was read is dropped.
void copy_lines(const ChunkReader& read, const LineSplitter::PieceSink& sink);

}  // namespace velmar
