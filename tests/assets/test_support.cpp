/*
 * Helpers for the asset tests. They read the fixture tree on disk, list its paths in byte order,
 * hash bytes with libsodium, and compress with brotli, independently of the table under test.
 * HandMadeTable stores path strings, hash texts and streams in deques, which keep existing
 * elements in place as more are added. That keeps the assets and hash lists that refer to them
 * valid. data() sorts the assets by path and returns an AssetData built from the current contents.
 */
#include "test_support.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmar::test {

namespace fs = std::filesystem;

fs::path fixture_dir() {
  return VELMAR_ASSET_FIXTURE_DIR;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> asset_paths_on_disk(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // Gives "/" plus the path relative to dir, with forward slashes on every platform.
      paths.push_back("/" + entry.path().lexically_relative(dir).generic_string());
    }
  }
  std::ranges::sort(paths);
  return paths;
}

std::string sha256_source(std::string_view bytes) {
  // sodium_init returns 1 when libsodium is already initialised; only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(encoded) + "'";
}

std::vector<std::uint8_t> brotli(std::string_view bytes) {
  // On input, size is the buffer's capacity; BrotliEncoderCompress overwrites it with the number
  // of bytes written, which the resize below keeps.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

HandMadeTable& HandMadeTable::file(std::string path, std::string_view content) {
  return stored(std::move(path), brotli(content), content.size());
}

HandMadeTable& HandMadeTable::stored(std::string path, std::vector<std::uint8_t> stream,
                                     std::size_t size) {
  // Only references to elements already stored are kept, and deque::emplace_back does not move
  // existing elements.
  const auto& p = strings_.emplace_back(std::move(path));
  const auto& s = streams_.emplace_back(std::move(stream));
  assets_.push_back({p, s, size});
  return *this;
}

HandMadeTable& HandMadeTable::global_hash(Kind kind, std::string text) {
  global_.push_back({kind, strings_.emplace_back(std::move(text))});
  return *this;
}

HandMadeTable& HandMadeTable::page(std::string path,
                                   std::vector<std::pair<Kind, std::string>> hashes) {
  auto& list = page_lists_.emplace_back();
  for (auto& [kind, text] : hashes) list.push_back({kind, strings_.emplace_back(std::move(text))});
  pages_.push_back({strings_.emplace_back(std::move(path)), list});
  return *this;
}

const app_config::AssetData& HandMadeTable::data() {
  // Sorted again on each call, so files may be added in any order. data_ is rebuilt, so assets
  // added after an earlier call are included.
  std::ranges::sort(assets_, {}, &app_config::EmbeddedAsset::path);
  data_ = {assets_, global_, pages_};
  return data_;
}

}  // namespace velmar::test
