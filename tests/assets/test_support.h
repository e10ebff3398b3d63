// Shared helpers of the asset tests: files of the fixture tree on disk, hashes
// computed independently of the generator, and hand-made tables.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/asset_table.h"

namespace velmar::test {

std::filesystem::path fixture_dir();

std::string read_file(const std::filesystem::path& file);

// Paths of every file below `dir`, "/" + relative path, in byte order.
std::vector<std::string> asset_paths_on_disk(const std::filesystem::path& dir);

// 'sha256-<base64>' straight from libsodium.
std::string sha256_source(std::string_view bytes);

std::vector<std::uint8_t> brotli(std::string_view bytes);

// A table built by hand, for cases the generator never produces (broken
// streams, per-page hashes, nonce placeholders).
class HandMadeTable {
 public:
  using Kind = app_config::CspSourceHash::Kind;

  HandMadeTable& file(std::string path, std::string_view content);
  // `size` is the decoded size the table claims for the stream.
  HandMadeTable& stored(std::string path, std::vector<std::uint8_t> stream, std::size_t size = 0);
  HandMadeTable& global_hash(Kind kind, std::string text);
  HandMadeTable& page(std::string path, std::vector<std::pair<Kind, std::string>> hashes);

  // Views over the stored parts, assets sorted by path.
  const app_config::AssetData& data();

 private:
  std::deque<std::string> strings_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<app_config::EmbeddedAsset> assets_;
  std::vector<app_config::CspSourceHash> global_;
  std::deque<std::vector<app_config::CspSourceHash>> page_lists_;
  std::vector<app_config::PageHashes> pages_;
  app_config::AssetData data_;
};

}  // namespace velmar::test
