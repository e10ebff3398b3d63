// The output copiers' line splitting (backend and engine share it) against a
// plain splitter that holds a whole line (linear too, the backend copier's
// former way), on the same chunks. Both sides alternate (which goes first too) over
// several runs; the ratio of their medians (with min and max) is printed for
// an endless line without a line feed and for ordinary 120-byte lines, and for
// two sizes of the endless line, so that a cost growing with the line's
// length shows as a ratio growing with the size. The splitter's held memory
// is printed too.
//
//   velmar_bench_engine_output [--mb N]   (default 256)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alternating.h"
#include "common/line_splitter.h"

namespace {

constexpr std::size_t kChunk = 8192;  // what the copier reads at a time

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Result {
  double median_ratio, min_ratio, max_ratio, splitter_s, reference_s;
  std::size_t held, reference_held;
};

Result compare(const std::string& chunk, std::size_t chunks, int runs) {
  std::size_t held = 0;
  std::size_t reference_held = 0;
  std::size_t sink = 0;
  const auto split = [&] {
    return seconds_of([&] {
      velmar::LineSplitter splitter;
      // The copiers' own path: pieces with their line ends.
      const velmar::LineSplitter::PieceSink count = [&](std::string_view line, bool) {
        sink += line.size();
      };
      for (std::size_t i = 0; i < chunks; ++i) {
        splitter.feed(chunk, count);
        held = std::max(held, splitter.retained_capacity());
      }
      splitter.finish(count);
    });
  };
  // The reference: linear too, but it holds a whole line.
  const auto scan = [&] {
    return seconds_of([&] {
      std::string line;
      for (std::size_t i = 0; i < chunks; ++i) {
        std::string_view rest(chunk);
        while (!rest.empty()) {
          const auto feed = rest.find('\n');
          if (feed == std::string_view::npos) {
            line.append(rest);
            break;
          }
          line.append(rest.substr(0, feed));
          sink += line.size() + 1;
          line.clear();
          rest.remove_prefix(feed + 1);
        }
      }
      sink += line.size();
      reference_held = std::max(reference_held, line.capacity());
    });
  };
  // Which side goes first alternates too.
  const auto pair = velmar::bench::alternate(runs, split, scan);
  if (sink == 0) std::abort();
  return {pair.ratio(),       pair.min_ratio(),        pair.max_ratio(),
          pair.side_median(), pair.reference_median(), held,
          reference_held};
}

void print(const char* name, std::size_t mib, const Result& r) {
  std::printf(
      "%-16s %5zu MiB  copier %.3f s  reference %.3f s  ratio %.2f (min %.2f, max %.2f)  held: "
      "copier %zu bytes, reference %zu bytes\n",
      name, mib, r.splitter_s, r.reference_s, r.median_ratio, r.min_ratio, r.max_ratio, r.held,
      r.reference_held);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 256;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[++i], nullptr, 10);
  }
  const int runs = 5;
  const std::string endless(kChunk, 'x');
  std::string lines;
  while (lines.size() + 121 <= kChunk) lines += std::string(120, 'l') + "\n";
  const std::size_t per_mib = (std::size_t{1} << 20) / kChunk;
  print("endless line", mb / 16, compare(endless, mb / 16 * per_mib, runs));
  print("endless line", mb, compare(endless, mb * per_mib, runs));
  print("120-byte lines", mb, compare(lines, mb * per_mib, runs));
  return 0;
}
