#include "app_config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velmar::app_config {
namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream or nothing: a truncated stream, a corrupt one, or one
// followed by stray bytes all count as broken.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::uint8_t chunk[kChunk];
  std::size_t fed = 0;
  const std::uint8_t* next_in = nullptr;
  std::size_t avail_in = 0;
  while (true) {
    if (avail_in == 0 && fed < stored.size()) {
      next_in = stored.data() + fed;
      avail_in = std::min(kChunk, stored.size() - fed);
      fed += avail_in;
    }
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = kChunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0 || fed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && fed == stored.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view path) const {
  const auto assets = data_->assets;
  const auto it = std::ranges::lower_bound(assets, path, {}, &EmbeddedAsset::path);
  if (it == assets.end() || it->path != path) return std::nullopt;
  return decompress(it->stored);
}

std::vector<CspSourceHash> AssetTable::page_csp_hashes(std::string_view path) const {
  std::vector<CspSourceHash> hashes(data_->global_hashes.begin(), data_->global_hashes.end());
  const auto pages = data_->pages;
  const auto page = std::ranges::find(pages, path, &PageHashes::path);
  if (page != pages.end()) hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

}  // namespace velmar::app_config
