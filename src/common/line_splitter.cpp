#include "common/line_splitter.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmar {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_line) : max_line_(std::max<std::size_t>(max_line, 8)) {
  line_.reserve(max_line_);
}

void LineSplitter::append(std::string_view bytes, const PieceSink& sink) {
  if (bytes.empty()) return;
  release_held_cr(sink);
  cut_and_append(bytes, true, sink);
}

void LineSplitter::release_held_cr(const PieceSink& sink) {
  // The carriage return held past the limit did not end the line.
  if (std::exchange(held_cr_, false)) cut_and_append("\r", false, sink);
}

void LineSplitter::cut_and_append(std::string_view bytes, bool may_hold, const PieceSink& sink) {
  while (line_.size() + bytes.size() > max_line_) {
    // A carriage return just past the limit may end the line (when the line
    // feed comes next): held aside, a line of exactly the limit stays whole.
    if (may_hold && line_.size() + bytes.size() == max_line_ + 1 && bytes.back() == '\r') {
      bytes.remove_suffix(1);
      held_cr_ = true;
      break;
    }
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
    sink(std::string_view(line_).substr(0, cut), false);
    line_.erase(0, cut);
  }
  line_.append(bytes);
}

void LineSplitter::feed(std::string_view chunk, const PieceSink& sink) {
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    if (feed == std::string_view::npos) {
      append(chunk, sink);
      return;
    }
    append(chunk.substr(0, feed), sink);
    chunk.remove_prefix(feed + 1);
    std::string_view line(line_);
    if (!std::exchange(held_cr_, false) && line.ends_with('\r')) line.remove_suffix(1);
    sink(line, true);
    line_.clear();
  }
}

void LineSplitter::feed(std::string_view chunk, const Sink& sink) {
  feed(chunk, [&sink](std::string_view piece, bool) { sink(piece); });
}

void LineSplitter::finish(const PieceSink& sink) {
  release_held_cr(sink);
  if (!line_.empty()) sink(line_, true);
  line_.clear();
}

void LineSplitter::finish(const Sink& sink) {
  finish([&sink](std::string_view piece, bool) { sink(piece); });
}

void copy_lines(const ChunkReader& read, const LineSplitter::PieceSink& sink) {
  LineSplitter splitter;
  std::array<char, kOutputReadBytes> buffer;
  while (true) {
    const auto count = read(std::span<char>(buffer));
    if (!count || *count == 0) break;
    splitter.feed(std::string_view(buffer.data(), *count), sink);
  }
  splitter.finish(sink);
}

}  // namespace velmar
