#include "asset_gen.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velmar::asset_gen {
namespace {

namespace fs = std::filesystem;

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return path.ends_with(s); });
}

bool is_script(std::string_view path) {
  return ends_with_any(path, {".js", ".mjs"});
}
bool is_page(std::string_view path) {
  return path.ends_with(".html");
}

BrotliEncoderMode mode_for(std::string_view path) {
  return ends_with_any(path, {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"})
             ? BROTLI_MODE_TEXT
             : BROTLI_MODE_GENERIC;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return bytes;
}

// A C++ string literal for arbitrary bytes. Octal escapes always take three
// digits, so a following digit can never be swallowed into the escape.
void append_literal(std::string& out, std::string_view bytes, std::string_view indent) {
  constexpr std::size_t kLineWidth = 96;
  out += indent;
  out += '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kLineWidth) {
      out += "\"\n";
      out += indent;
      out += '"';
      column = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      column += 2;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      column += 1;
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      column += 4;
    }
  }
  out += '"';
}

std::string string_view_expr(std::string_view text) {
  std::string out = "std::string_view(";
  append_literal(out, text, "");
  out += ", " + std::to_string(text.size()) + ")";
  return out;
}

// A trailing backslash would continue a // comment onto the next line.
std::string comment_text(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += (c >= 0x20 && c < 0x7F && c != '\\') ? char(c) : '?';
  return out;
}

struct SplitSymbol {
  std::string_view ns;
  std::string_view name;
};

SplitSymbol split_symbol(std::string_view symbol) {
  const auto cut = symbol.rfind("::");
  if (cut == std::string_view::npos) return {{}, symbol};
  return {symbol.substr(0, cut), symbol.substr(cut + 2)};
}

std::string declaration(std::string_view symbol, std::string_view body) {
  const auto [ns, name] = split_symbol(symbol);
  std::string out;
  if (!ns.empty()) out += "namespace " + std::string(ns) + " {\n\n";
  out += "const ::velmar::app_config::AssetData& " + std::string(name) + "()" + std::string(body) +
         "\n";
  if (!ns.empty()) out += "\n}  // namespace " + std::string(ns) + "\n";
  return out;
}

}  // namespace

std::expected<std::string, std::string> csp_sha256_source(std::string_view bytes) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, kVariant)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, kVariant);
  return "'sha256-" + std::string(encoded) + "'";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::string_view bytes,
                                                                      int quality,
                                                                      std::string_view path) {
  std::size_t size = std::max(BrotliEncoderMaxCompressedSize(bytes.size()), bytes.size() + 1024);
  std::vector<std::uint8_t> out(size);
  const int ok =
      BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode_for(path), bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
  if (!ok) return std::unexpected("Brotli compression failed for " + std::string(path));
  out.resize(size);
  return out;
}

std::expected<std::vector<GeneratedAsset>, std::string> collect_assets(const fs::path& dir,
                                                                       int quality) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("not a directory: " + dir.string());

  std::vector<GeneratedAsset> assets;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = it->path().lexically_relative(dir);
    GeneratedAsset asset;
    asset.path = "/" + relative.generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    auto compressed = brotli_compress(*bytes, quality, asset.path);
    if (!compressed) return std::unexpected(compressed.error());
    asset.compressed = std::move(*compressed);
    asset.original_size = bytes->size();
    if (is_script(asset.path)) {
      auto hash = csp_sha256_source(*bytes);
      if (!hash) return std::unexpected(hash.error());
      asset.script_hash = std::move(*hash);
    }
    asset.is_page = is_page(asset.path);
    assets.push_back(std::move(asset));
  }
  if (ec) return std::unexpected("cannot walk " + dir.string() + ": " + ec.message());

  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::ranges::sort(assets, {}, &GeneratedAsset::path);
  return assets;
}

bool is_valid_symbol(std::string_view symbol) {
  if (symbol.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto cut = symbol.find("::", start);
    const std::string_view part = symbol.substr(start, cut - start);
    if (part.empty()) return false;
    if (part.front() >= '0' && part.front() <= '9') return false;
    for (char c : part) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (cut == std::string_view::npos) return true;
    start = cut + 2;
  }
}

std::string render_source(const std::vector<GeneratedAsset>& assets, std::string_view symbol) {
  std::string out;
  out.reserve(64 * 1024);
  out +=
      "// Generated by velmar_asset_gen. Do not edit.\n"
      "#include <cstdint>\n"
      "#include <span>\n"
      "#include <string_view>\n\n"
      "#include \"app_config/asset_table.h\"\n\n"
      "namespace {\n\n"
      "using ::velmar::app_config::AssetData;\n"
      "using ::velmar::app_config::CspSourceHash;\n"
      "using ::velmar::app_config::EmbeddedAsset;\n"
      "using ::velmar::app_config::PageHashes;\n\n";

  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    const std::string_view bytes(reinterpret_cast<const char*>(a.compressed.data()),
                                 a.compressed.size());
    // One extra element for the literal's terminating zero.
    out += "// " + std::to_string(a.original_size) + " bytes\n";
    out += "constexpr std::uint8_t kStream" + std::to_string(i) + "[" +
           std::to_string(bytes.size() + 1) + "] =\n";
    append_literal(out, bytes, "    ");
    out += ";\n\n";
  }

  std::string assets_span = "{}";
  if (!assets.empty()) {
    out += "constexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out += "    {" + string_view_expr(assets[i].path) +
             ", std::span<const std::uint8_t>(kStream" + std::to_string(i) + ", " +
             std::to_string(assets[i].compressed.size()) + "), " +
             std::to_string(assets[i].original_size) + "},\n";
    }
    out += "};\n\n";
    assets_span = "kAssets";
  }

  std::string hashes_span = "{}";
  if (std::ranges::any_of(assets, [](const auto& a) { return !a.script_hash.empty(); })) {
    out += "constexpr CspSourceHash kGlobalHashes[] = {\n";
    for (const auto& a : assets) {
      if (a.script_hash.empty()) continue;
      out += "    {CspSourceHash::Kind::Script, " + string_view_expr(a.script_hash) + "},  // " +
             comment_text(a.path) + "\n";
    }
    out += "};\n\n";
    hashes_span = "kGlobalHashes";
  }

  std::string pages_span = "{}";
  if (std::ranges::any_of(assets, &GeneratedAsset::is_page)) {
    // Built pages carry no inline scripts or styles, so their own lists stay empty.
    out += "constexpr PageHashes kPages[] = {\n";
    for (const auto& a : assets) {
      if (a.is_page) out += "    {" + string_view_expr(a.path) + ", {}},\n";
    }
    out += "};\n\n";
    pages_span = "kPages";
  }

  out += "constexpr AssetData kData{" + assets_span + ", " + hashes_span + ", " + pages_span +
         "};\n\n}  // namespace\n\n";
  out += declaration(symbol, " { return kData; }");
  return out;
}

std::string render_header(std::string_view symbol) {
  return "// Generated by velmar_asset_gen. Do not edit.\n#pragma once\n\n"
         "#include \"app_config/asset_table.h\"\n\n" +
         declaration(symbol, ";");
}

}  // namespace velmar::asset_gen
