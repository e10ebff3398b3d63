// The web UI carried inside the executable: Brotli streams keyed by exact
// path, plus the script hashes the page's security policy needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::app_config {

struct CspSourceHash {
  enum class Kind { Script, Style };
  Kind kind;
  // A complete CSP hash source: 'sha256-<base64 of the digest>'
  std::string_view text;
};

struct EmbeddedAsset {
  std::string_view path;                 // "/index.html", "/assets/index-abc.js"
  std::span<const std::uint8_t> stored;  // the Brotli stream
  std::size_t size = 0;                  // bytes once decompressed
};

struct PageHashes {
  std::string_view path;                  // an HTML asset
  std::span<const CspSourceHash> hashes;  // that page's own scripts and styles
};

// Static data produced by the asset generator at build time. `assets` is
// sorted by path in byte order.
struct AssetData {
  std::span<const EmbeddedAsset> assets;
  std::span<const CspSourceHash> global_hashes;
  std::span<const PageHashes> pages;
};

class AssetTable {
 public:
  explicit AssetTable(const AssetData& data) : data_(&data) {}

  // The decompressed content of the asset at exactly `path`, or nothing.
  // Decompresses on every call, in one step into a buffer of the stored size;
  // nothing is cached. A stream that does not give exactly that size counts
  // as broken.
  std::optional<std::string> lookup_asset(std::string_view path) const;

  // Every entry, still compressed, in table order.
  std::span<const EmbeddedAsset> list_assets() const { return data_->assets; }

  // The global script hashes followed by the page's own list, if it has one.
  std::vector<CspSourceHash> page_csp_hashes(std::string_view path) const;

 private:
  const AssetData* data_;
};

// The table generated from ui/dist when the executable is built.
const AssetData& embedded_asset_data();

}  // namespace velmar::app_config
