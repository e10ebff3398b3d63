/*
 * Tests the asset generator as a library and as a command-line tool. collect_assets runs over a
 * temporary directory of varied files, and each entry is checked for its sorted path,
 * Brotli-compressed content, original size, script hash and page flag; csp_sha256_source and
 * is_valid_symbol are checked on fixed inputs. The tool tests run the built executable through the
 * shell and check its exit status and the files it writes.
 */
#include "asset_gen.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "test_support.h"

namespace velmar::test {
namespace {

namespace fs = std::filesystem;
using asset_gen::collect_assets;
using asset_gen::csp_sha256_source;

class TempDir {
 public:
  // A random number in the name keeps concurrent test runs in separate directories.
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("velmar-asset-gen-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, std::string_view content) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// Decodes into a buffer one byte larger than expected; decoded comes back as the bytes written, so
// output one byte too long or any amount too short shows up in the caller's comparison.
std::string decompress(const std::vector<std::uint8_t>& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(decoded);
  return out;
}

TEST(AssetGen, HashSourceIsSha256InPaddedBase64) {
  // Standard SHA-256 test vectors.
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 characters: "'sha256-" (8), 44 Base64 characters for the 32-byte digest, and the closing
  // quote.
  EXPECT_EQ(csp_sha256_source("abc")->size(), 53u);
}

TEST(AssetGen, CollectsEveryFileSortedWithHashesForScriptsOnly) {
  TempDir dir;
  const std::string big(100 * 1024, 'q');
  dir.write("index.html", "<!doctype html>");
  dir.write("assets/b.js", "export const b = 1;");
  dir.write("assets/a.mjs", "export const a = 1;");
  dir.write("assets/B.css", "body{}");
  dir.write("assets/data.json", "{}");
  dir.write("assets/b.js.map", "{}");
  dir.write("assets/big.js", big);
  dir.write("nested/deeper/page.html", "<p>");
  dir.write("x y/\xC3\xA9.txt", "accent");
  dir.write("empty.txt", "");

  const auto assets = collect_assets(dir.path(), 5);
  ASSERT_TRUE(assets.has_value()) << assets.error();

  std::vector<std::string> paths;
  for (const auto& a : *assets) paths.push_back(a.path);
  // Paths sort by byte value: "/assets/B.css" precedes "/assets/a.mjs" since upper-case letters
  // come first, "b.js" precedes "b.js.map", and the empty file and the non-ASCII name are kept.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/B.css", "/assets/a.mjs", "/assets/b.js",
                                             "/assets/b.js.map", "/assets/big.js",
                                             "/assets/data.json", "/empty.txt", "/index.html",
                                             "/nested/deeper/page.html", "/x y/\xC3\xA9.txt"}));

  for (const auto& a : *assets) {
    SCOPED_TRACE(a.path);
    const std::string original = read_file(dir.path() / a.path.substr(1));
    EXPECT_EQ(a.original_size, original.size());
    EXPECT_EQ(decompress(a.compressed, original.size() + 1), original);
    // Only names ending in .js or .mjs get a hash; "b.js.map" ends in .map and gets an empty one.
    const bool script = a.path.ends_with(".js") || a.path.ends_with(".mjs");
    EXPECT_EQ(a.script_hash, script ? sha256_source(original) : "");
    EXPECT_EQ(a.is_page, a.path.ends_with(".html"));
  }
  // Compression actually happened.
  const auto big_entry =
      std::ranges::find(*assets, "/assets/big.js", &asset_gen::GeneratedAsset::path);
  // 100 KiB of one repeated byte must compress below 1 KiB.
  EXPECT_LT(big_entry->compressed.size(), 1024u);
}

TEST(AssetGen, MissingDirectoryIsAnError) {
  TempDir dir;
  const auto result = collect_assets(dir.path() / "absent");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("not a directory"), std::string::npos);
}

TEST(AssetGen, SymbolNames) {
  for (std::string_view good :
       {"name", "ns::name", "velmar::app_config::embedded_asset_data", "_x1"}) {
    EXPECT_TRUE(asset_gen::is_valid_symbol(good)) << good;
  }
  for (std::string_view bad : {"", "::name", "ns::", "a:::b", "1abc", "a-b", "a b", "ns::9x"}) {
    EXPECT_FALSE(asset_gen::is_valid_symbol(bad)) << bad;
  }
}

// The executable path is single-quoted for the shell and all output is discarded; std::system
// returns the shell's status, which is 0 only when the tool succeeded.
int run_generator(const std::string& arguments) {
  const std::string command =
      std::string("'") + VELMAR_ASSET_GEN_EXE + "' " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// Wraps a path in single quotes so a space in it reaches the tool as one argument.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST(AssetGenTool, WritesSourceAndHeader) {
  TempDir dir;
  dir.write("in/app.js", "console.log(1);");
  dir.write("in/index.html", "<!doctype html>");
  const fs::path cpp = dir.path() / "out/table.cpp";
  const fs::path h = dir.path() / "out/table.h";
  // Arguments: input directory, output source, qualified symbol name, then the optional --header
  // file and --quality level.
  ASSERT_EQ(run_generator(quoted(dir.path() / "in") + " " + quoted(cpp) +
                          " my::ns::table --header " + quoted(h) + " --quality 4"),
            0);
  const std::string source = read_file(cpp);
  EXPECT_NE(source.find(sha256_source("console.log(1);")), std::string::npos);
  // The symbol's leading parts become the namespace and its last part the accessor function.
  EXPECT_NE(source.find("namespace my::ns {"), std::string::npos);
  EXPECT_NE(source.find("const ::velmar::app_config::AssetData& table() { return kData; }"),
            std::string::npos);
  EXPECT_NE(read_file(h).find("const ::velmar::app_config::AssetData& table();"),
            std::string::npos);
}

TEST(AssetGenTool, RefusesBadInput) {
  TempDir dir;
  dir.write("in/app.js", "1");
  const fs::path out = dir.path() / "out.cpp";
  // Each run is refused: an absent input, an invalid symbol, quality 12, and only an input
  // directory; none of them may create the output file.
  EXPECT_NE(run_generator(quoted(dir.path() / "absent") + " " + quoted(out) + " table"), 0);
  EXPECT_NE(run_generator(quoted(dir.path() / "in") + " " + quoted(out) + " not-a-name"), 0);
  EXPECT_NE(run_generator(quoted(dir.path() / "in") + " " + quoted(out) + " t --quality 12"), 0);
  EXPECT_NE(run_generator(quoted(dir.path() / "in")), 0);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace velmar::test
