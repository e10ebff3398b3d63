// velmar_asset_gen INPUT_DIR OUTPUT_CPP SYMBOL [--header OUTPUT_H] [--quality 0-11]
//
// Writes C++ defining `const velmar::app_config::AssetData& SYMBOL()` over the
// Brotli-compressed files of INPUT_DIR.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "asset_gen.h"

namespace {

namespace fs = std::filesystem;
using velmar::asset_gen::collect_assets;

// Exit status 2 marks a command-line mistake, as the invalid symbol check below also does; main
// keeps 1 for failures while collecting assets or writing files.
int usage() {
  std::fputs(
      "usage: velmar_asset_gen INPUT_DIR OUTPUT_CPP SYMBOL [--header OUTPUT_H] [--quality 0-11]\n",
      stderr);
  return 2;
}

// Written beside the target and renamed over it, so an interrupted run never
// leaves a half-written source for the next build to compile. An unchanged
// file is left alone so the build does not recompile it.
bool write_file(const fs::path& target, const std::string& content) {
  {
    // If the target does not exist yet, the stream fails to open and the comparison is skipped, so
    // the file is written.
    std::ifstream in(target, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == content) return true;
  }
  std::error_code ec;
  // A failure here is not reported on its own; a missing directory shows up as the write failure
  // below. The later rename clears `ec` on success, so a leftover error from this call cannot be
  // mistaken for a failed rename.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary sits beside the target, in the same directory, so the rename below stays within
  // one file system.
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // If the open failed, the write did nothing and the stream is already failed, so this check
    // also covers a temporary that could not be created.
    if (!out.flush()) {
      std::fprintf(stderr, "velmar_asset_gen: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::fprintf(stderr, "velmar_asset_gen: cannot write %s: %s\n", target.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  const std::string_view symbol = argv[3];
  fs::path header;
  int quality = velmar::asset_gen::kDefaultQuality;
  // Options come after the three positional arguments, in any order; a repeated option overrides
  // the earlier one, and an option without its value falls through to usage.
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--header" && i + 1 < argc) {
      header = argv[++i];
    } else if (arg == "--quality" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      // The whole value must parse: "11x" and an empty value are rejected, and "12" parses but
      // fails the 0 to 11 range of Brotli qualities.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), quality);
      if (ec != std::errc() || end != value.data() + value.size() || quality < 0 || quality > 11)
        return usage();
    } else {
      return usage();
    }
  }
  if (!velmar::asset_gen::is_valid_symbol(symbol)) {
    std::fprintf(stderr, "velmar_asset_gen: not a C++ name: %s\n", argv[3]);
    return 2;
  }

  // The time printed at the end covers collecting, compressing, rendering and writing.
  const auto started = std::chrono::steady_clock::now();
  auto assets = collect_assets(input, quality);
  if (!assets) {
    std::fprintf(stderr, "velmar_asset_gen: %s\n", assets.error().c_str());
    return 1;
  }
  // The header is written only after the source succeeds; if the header write then fails, the new
  // source is already in place.
  if (!write_file(output, velmar::asset_gen::render_source(*assets, symbol))) return 1;
  if (!header.empty() && !write_file(header, velmar::asset_gen::render_header(symbol))) return 1;

  // The stored total counts only the Brotli bytes, not the extra terminating zero that each
  // generated array carries.
  std::size_t original = 0;
  std::size_t stored = 0;
  for (const auto& a : *assets) {
    original += a.original_size;
    stored += a.compressed.size();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::printf("velmar_asset_gen: %zu files, %zu bytes -> %zu stored (quality %d, %lld ms)\n",
              assets->size(), original, stored, quality, static_cast<long long>(ms));
  return 0;
}
