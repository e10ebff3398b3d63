#include "app_config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velmar::app_config {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream or nothing: a truncated stream, a corrupt one, one
// followed by stray bytes, or one whose content is not `size` bytes all count
// as broken. All input and the whole output buffer go to the decoder at once.
std::optional<std::string> decompress(std::span<const std::uint8_t> stored, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  bool whole = false;
  std::string out;
  // The size is taken from here, not from the operation's argument: some
  // standard libraries hand the operation a rounded-up capacity there.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(data);
    std::size_t avail_out = size;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    whole = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && avail_out == 0;
    return size - avail_out;
  });
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> AssetTable::lookup_asset(std::string_view path) const {
  const auto assets = data_->assets;
  const auto it = std::ranges::lower_bound(assets, path, {}, &EmbeddedAsset::path);
  if (it == assets.end() || it->path != path) return std::nullopt;
  return decompress(it->stored, it->size);
}

std::vector<CspSourceHash> AssetTable::page_csp_hashes(std::string_view path) const {
  std::vector<CspSourceHash> hashes(data_->global_hashes.begin(), data_->global_hashes.end());
  const auto pages = data_->pages;
  const auto page = std::ranges::find(pages, path, &PageHashes::path);
  if (page != pages.end()) hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

}  // namespace velmar::app_config
