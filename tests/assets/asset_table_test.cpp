/*
 * Checks AssetTable on the fixture table built from the fixture tree, on the empty table, and on
 * tables made by hand. The fixture table must list every file on disk in byte order. Each of its
 * entries must decompress to that file's bytes and the listed size. Lookups must need the exact
 * stored path. The global script hashes must match hashes computed here with libsodium. Hand-made
 * tables cover broken streams, sizes that disagree with their streams, small and empty files, and
 * how per-page hash lists follow the global ones.
 */
#include "app_config/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"
#include "velmar_empty_assets.h"
#include "velmar_fixture_assets.h"

namespace velmar::test {
namespace {

using app_config::AssetTable;
using app_config::CspSourceHash;

// One table for the whole file, built on first use; no test changes it.
const AssetTable& fixture_table() {
  static const AssetTable table(fixture_asset_data());
  return table;
}

// Copies the listed paths into strings so they compare directly with asset_paths_on_disk.
std::vector<std::string> listed_paths(const AssetTable& table) {
  std::vector<std::string> paths;
  for (const auto& asset : table.list_assets()) paths.emplace_back(asset.path);
  return paths;
}

// asset_paths_on_disk sorts std::string values, which compare bytes as unsigned char. Equality
// here therefore also checks the table's order.
TEST(FixtureTable, ListsEveryFileOnDiskInByteOrder) {
  const auto expected = asset_paths_on_disk(fixture_dir());
  EXPECT_EQ(listed_paths(fixture_table()), expected);
  // Byte order, not locale order: upper case before lower case, and the
  // UTF-8 lead byte of "é" after every ASCII byte.
  const auto paths = listed_paths(fixture_table());
  // A missing path gives paths.size(). Two missing paths give equal values, so the EXPECT_LT below
  // fails rather than passing by accident.
  const auto at = [&](std::string_view p) { return std::ranges::find(paths, p) - paths.begin(); };
  EXPECT_LT(at("/assets/Logo.svg"), at("/assets/app-abc.js"));
  EXPECT_LT(at("/files/cafe-plain.txt"), at("/files/caf\xC3\xA9.txt"));
}

TEST(FixtureTable, EveryEntryDecompressesToTheFileOnDisk) {
  for (const auto& asset : fixture_table().list_assets()) {
    SCOPED_TRACE(asset.path);
    const auto bytes = fixture_table().lookup_asset(asset.path);
    ASSERT_TRUE(bytes.has_value());
    // The leading '/' is dropped because joining an absolute path onto fixture_dir() would replace
    // the directory instead of extending it.
    EXPECT_EQ(*bytes, read_file(fixture_dir() / std::string(asset.path.substr(1))));
    EXPECT_EQ(asset.size, bytes->size());
  }
}

// The size checks come first, so a fixture shrunk below these bounds fails here instead of passing
// without testing a long stream.
TEST(FixtureTable, LargeScriptDecodesWhole) {
  const auto& assets = fixture_table().list_assets();
  const auto big =
      std::ranges::find(assets, "/assets/vendor-big.js", &app_config::EmbeddedAsset::path);
  ASSERT_NE(big, assets.end());
  // Larger than any buffer the decoder keeps of its own.
  EXPECT_GT(big->stored.size(), 4u * 4096u);
  const auto bytes = fixture_table().lookup_asset(big->path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(bytes->size(), 64u * 1024u);
  EXPECT_EQ(*bytes, read_file(fixture_dir() / "assets/vendor-big.js"));
}

// Unlike answer_asset_request, lookup does no normalising: case, a missing or extra slash, a
// prefix, a directory or a trailing space all miss.
TEST(FixtureTable, LookupNeedsTheExactPath) {
  for (std::string_view path : {"/INDEX.HTML", "index.html", "/index.htm", "/index.html/", "", "/",
                                "/assets", "/assets/app-abc.j", "/assets/app-abc.js ", "/zzz"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fixture_table().lookup_asset(path).has_value());
  }
}

// Filling the first result with 'x' must not change what a later lookup returns.
TEST(FixtureTable, EachLookupReturnsItsOwnBuffer) {
  auto first = fixture_table().lookup_asset("/index.html");
  ASSERT_TRUE(first.has_value());
  const std::string original = *first;
  std::ranges::fill(*first, 'x');
  const auto second = fixture_table().lookup_asset("/index.html");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, original);
}

// One Script hash per .js or .mjs file, in path byte order. Each is 53 characters: "'sha256-" (8)
// plus 44 base64 characters for 32 digest bytes plus the closing quote (1).
TEST(FixtureTable, ScriptHashesAreThoseOfEveryScriptInPathOrder) {
  std::vector<std::string> expected;
  for (const auto& path : asset_paths_on_disk(fixture_dir())) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      expected.push_back(sha256_source(read_file(fixture_dir() / path.substr(1))));
    }
  }
  ASSERT_EQ(expected.size(), 3u);  // app-abc.js, vendor-big.js, worker.mjs

  const auto& global = fixture_asset_data().global_hashes;
  std::vector<std::string> listed;
  for (const auto& hash : global) {
    EXPECT_EQ(hash.kind, CspSourceHash::Kind::Script);
    EXPECT_EQ(hash.text.size(), 53u);
    EXPECT_TRUE(hash.text.starts_with("'sha256-"));
    EXPECT_TRUE(hash.text.ends_with("'"));
    listed.emplace_back(hash.text);
  }
  EXPECT_EQ(listed, expected);
}

// The fixture lists its three HTML pages in byte order, each with no hashes of its own. Any path,
// whether a page, a script or an unknown name, gets exactly the global list.
TEST(FixtureTable, EveryPageHasAnEmptyListOfItsOwn) {
  std::vector<std::string> pages;
  for (const auto& page : fixture_asset_data().pages) {
    pages.emplace_back(page.path);
    EXPECT_TRUE(page.hashes.empty()) << page.path;
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"/index.html", "/page.html", "/sub/index.html"}));

  const auto global = fixture_asset_data().global_hashes;
  for (std::string_view path : {"/index.html", "/assets/app-abc.js", "/nowhere.html"}) {
    const auto hashes = fixture_table().page_csp_hashes(path);
    ASSERT_EQ(hashes.size(), global.size()) << path;
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].text, global[i].text);
  }
}

// An empty table lists nothing, finds nothing, and returns an empty hash list.
TEST(EmptyTable, HasNothing) {
  const AssetTable table(empty_asset_data());
  EXPECT_TRUE(table.list_assets().empty());
  EXPECT_TRUE(empty_asset_data().global_hashes.empty());
  EXPECT_TRUE(empty_asset_data().pages.empty());
  EXPECT_FALSE(table.lookup_asset("/index.html").has_value());
  EXPECT_TRUE(table.page_csp_hashes("/index.html").empty());
}

// Every broken case is built from the same valid stream: one byte cut off, one zero byte added, an
// empty stream, or a size claim that is one off or 0. All must give nullopt, while "/good" decodes
// in full.
TEST(HandMadeTable, BrokenStreamsGiveNothing) {
  const std::string content(20000, 'a');
  const auto good = brotli(content);
  auto truncated = good;
  truncated.resize(good.size() - 1);
  auto trailing = good;
  trailing.push_back(0);

  HandMadeTable made;
  made.stored("/garbage", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12, 0x34}, content.size())
      .stored("/truncated", truncated, content.size())
      .stored("/trailing", trailing, content.size())
      .stored("/empty", {}, 0)
      // A table whose size disagrees with its stream is as broken as the stream.
      .stored("/claims-less", good, content.size() - 1)
      .stored("/claims-more", good, content.size() + 1)
      .stored("/claims-nothing", good, 0)
      .stored("/good", good, content.size());
  const AssetTable table(made.data());
  for (std::string_view path : {"/garbage", "/truncated", "/trailing", "/empty", "/claims-less",
                                "/claims-more", "/claims-nothing"}) {
    EXPECT_FALSE(table.lookup_asset(path).has_value()) << path;
  }
  const auto bytes = table.lookup_asset("/good");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, content);
}

// Unlike "/empty" above, the stream here is brotli's encoding of zero bytes, so the lookup
// succeeds with an empty string rather than failing.
TEST(HandMadeTable, EmptyFileRoundTrips) {
  HandMadeTable made;
  made.file("/empty.txt", "");
  const auto bytes = AssetTable(made.data()).lookup_asset("/empty.txt");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
}

// Sizes around a string's own small buffer and its first growth.
TEST(HandMadeTable, SmallFilesRoundTrip) {
  // Content cycles through 'a' to 'z', so a byte out of place shows up in the comparison.
  for (const std::size_t size : {1u, 15u, 16u, 20u, 29u, 30u, 31u, 64u}) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
    HandMadeTable made;
    made.file("/small.txt", content);
    const auto bytes = AssetTable(made.data()).lookup_asset("/small.txt");
    ASSERT_TRUE(bytes.has_value()) << size;
    EXPECT_EQ(*bytes, content);
  }
}

// A page's list is the global hashes first, then its own in the given order with their kinds kept.
// "/b.html", which has an empty list, and "/A.html", which is not a stored page, both get only the
// globals.
TEST(HandMadeTable, PageListFollowsTheGlobalHashes) {
  using Kind = CspSourceHash::Kind;
  HandMadeTable made;
  made.file("/a.html", "a")
      .file("/b.html", "b")
      .global_hash(Kind::Script, "'g1'")
      .global_hash(Kind::Script, "'g2'")
      .page("/a.html", {{Kind::Style, "'a-style'"}, {Kind::Script, "'a-script'"}})
      .page("/b.html", {});
  const AssetTable table(made.data());

  const auto texts = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const auto& hash : table.page_csp_hashes(path)) out.emplace_back(hash.text);
    return out;
  };
  EXPECT_EQ(texts("/a.html"),
            (std::vector<std::string>{"'g1'", "'g2'", "'a-style'", "'a-script'"}));
  EXPECT_EQ(texts("/b.html"), (std::vector<std::string>{"'g1'", "'g2'"}));
  EXPECT_EQ(texts("/A.html"), (std::vector<std::string>{"'g1'", "'g2'"}));
  EXPECT_EQ(table.page_csp_hashes("/a.html")[2].kind, Kind::Style);
}

}  // namespace
}  // namespace velmar::test
