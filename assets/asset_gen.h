// Build-time half of the embedded web UI: reads a directory of built files
// and turns it into C++ source holding their Brotli streams and script hashes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::asset_gen {

struct GeneratedAsset {
  std::string path;                      // "/" + path below the input directory
  std::vector<std::uint8_t> compressed;  // Brotli stream
  std::size_t original_size = 0;
  std::string script_hash;  // 'sha256-…' for .js/.mjs, else empty
  bool is_page = false;     // .html
};

// Highest quality: the bundle is small enough that the build can afford it.
inline constexpr int kDefaultQuality = 11;

// 'sha256-' + standard Base64 (padded) of the SHA-256 of `bytes` + '
std::expected<std::string, std::string> csp_sha256_source(std::string_view bytes);

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::string_view bytes,
                                                                      int quality,
                                                                      std::string_view path);

// Every regular file below `dir`, sorted by path in byte order.
std::expected<std::vector<GeneratedAsset>, std::string> collect_assets(
    const std::filesystem::path& dir, int quality = kDefaultQuality);

// `symbol` is a possibly qualified function name ("ns::name") that returns the
// table's AssetData.
bool is_valid_symbol(std::string_view symbol);

std::string render_source(const std::vector<GeneratedAsset>& assets, std::string_view symbol);
std::string render_header(std::string_view symbol);

}  // namespace velmar::asset_gen
