/*
 * Serves requests from the embedded asset table. The path is decoded and normalized, then tried
 * against four candidate keys in order. The first hit answers with its MIME type. For an HTML
 * page, when a policy is configured, it also gets a Content-Security-Policy header. That policy
 * comes from parsing the configured text into directives, replacing each nonce placeholder in the
 * page body with a fresh random nonce, and appending those nonces and the page's recorded hashes
 * to script-src and style-src. The body is edited in place, so header and body carry the same
 * nonces.
 */
#include "platform/asset_protocol.h"

#include <algorithm>
#include <array>
#include <random>

#include "common/text.h"

namespace velmar::platform {
namespace {

using app_config::CspSourceHash;

// Each occurrence of these in an HTML page gets a nonce of its own, which then joins script-src or
// style-src respectively.
constexpr std::string_view kScriptNoncePlaceholder = "__VELMAR_SCRIPT_NONCE__";
constexpr std::string_view kStyleNoncePlaceholder = "__VELMAR_STYLE_NONCE__";

constexpr std::string_view kWhitespace = " \t\r\n\f";

// Empty or all-whitespace input gives an empty view; otherwise last is at least first, so the
// length is at least 1.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

// Keeps empty parts because the loop runs while start <= size: "a;;b;" gives "a", "", "b", "", and
// an empty input gives one empty part; parse_policy skips them.
std::vector<std::string_view> split_on(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto cut = s.find(separator, start);
    const auto end = cut == std::string_view::npos ? s.size() : cut;
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One directive: its name and its sources, as separate words.
struct Directive {
  std::string name;
  std::vector<std::string> sources;

  std::string text() const {
    std::string out = name;
    for (const auto& source : sources) out += " " + source;
    return out;
  }
};

// The first word of each non-empty part is the name and the rest are sources, so " default-src
// 'self'  data: ;" gives "default-src" with 'self' and data:. Repeated directive names stay as
// separate entries.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  for (std::string_view part : split_on(policy, ';')) {
    part = trim(part);
    if (part.empty()) continue;
    Directive directive;
    while (!part.empty()) {
      // For the last word find_first_of gives npos; min clamps it to the size, so substr takes the
      // rest.
      const auto end = std::min(part.find_first_of(kWhitespace), part.size());
      if (directive.name.empty()) {
        directive.name = part.substr(0, end);
      } else {
        directive.sources.emplace_back(part.substr(0, end));
      }
      part = trim(part.substr(end));
    }
    directives.push_back(std::move(directive));
  }
  return directives;
}

// 128 random bits; hex digits are valid in a CSP nonce source.
std::string fresh_nonce() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string nonce;
  // Four 32-bit words of eight hex digits each, low nibble first: 32 characters.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int j = 0; j < 8; ++j) {
      nonce += kHex[word & 0xF];
      word >>= 4;
    }
  }
  return nonce;
}

// Replaces every placeholder by a nonce of its own and returns the nonces.
std::vector<std::string> replace_placeholders(std::string& document, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (auto at = document.find(placeholder); at != std::string::npos;
       at = document.find(placeholder, at)) {
    nonces.push_back(fresh_nonce());
    document.replace(at, placeholder.size(), nonces.back());
    // The next search starts after the inserted nonce, so text already replaced is not scanned
    // again.
    at += nonces.back().size();
  }
  return nonces;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
  // A page without placeholders or hashes leaves that directive exactly as configured, even if
  // absent.
  if (nonces.empty() && hashes.empty()) return;
  // Directive names are case-insensitive.
  auto it = std::ranges::find_if(
      directives, [&](const Directive& d) { return text::ascii_lower(d.name) == name; });
  // The match is the first directive whose lowercased name equals `name`; otherwise a new
  // directive is appended.
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may reallocate, so the iterator is taken again.
    it = std::prev(directives.end());
  }
  const bool has_self = std::ranges::any_of(
      it->sources, [](const std::string& s) { return text::ascii_lower(s) == "'self'"; });
  if (!has_self) {
    it->sources.emplace_back("'self'");
  }
  for (const auto& nonce : nonces) it->sources.push_back("'nonce-" + nonce + "'");
  for (const auto& hash : hashes) it->sources.push_back(hash);
}

// Any hash kind other than Script goes to style-src. Example: "default-src 'self'" and one script
// placeholder give "default-src 'self'; script-src 'self' 'nonce-…'".
std::string build_policy(std::string_view configured, std::string& document,
                         const std::vector<CspSourceHash>& hashes) {
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_hashes;
  for (const auto& hash : hashes) {
    (hash.kind == CspSourceHash::Kind::Script ? script_hashes : style_hashes)
        .emplace_back(hash.text);
  }
  std::vector<Directive> directives = parse_policy(configured);
  add_sources(directives, "script-src", replace_placeholders(document, kScriptNoncePlaceholder),
              script_hashes);
  add_sources(directives, "style-src", replace_placeholders(document, kStyleNoncePlaceholder),
              style_hashes);

  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.text();
  }
  return policy;
}

}  // namespace

AssetResponse answer_asset_request(const app_config::AssetTable& table,
                                   std::optional<std::string_view> csp,
                                   std::string_view request_path) {
  // Only one trailing slash is dropped. "/docs/" becomes "docs", tried as "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html", so an unknown path falls back to the root page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = text::lossy_utf8(text::percent_decode(request_path));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  AssetResponse response;
  // Sent on every response, the error one included.
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");

  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                 "/" + path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = table.lookup_asset(candidate);
    if (!bytes) continue;

    // Typed by the candidate that matched, so "/docs" served from "/docs.html" is text/html.
    response.mime_type = mime_type_for(candidate);
    std::string body = std::move(*bytes);
    // Only ".html" keys get a policy, not ".htm"; a configured but empty policy still builds one.
    if (candidate.ends_with(".html") && csp) {
      if (!text::is_valid_utf8(body)) body = text::lossy_utf8(body);
      response.headers.emplace_back("Content-Security-Policy",
                                    build_policy(*csp, body, table.page_csp_hashes(candidate)));
    }
    response.body = std::move(body);
    return response;
  }

  // Reached only when even "/index.html" is missing from the table.
  response.status = 500;
  response.mime_type = "text/plain";
  response.body = "asset not found: " + path;
  return response;
}

// The extension follows the last dot of the last segment, lowercased: "/x/App.JS" gives
// text/javascript, while "/a.b/file" and "name." give application/octet-stream, as does any
// unknown extension.
std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = text::ascii_lower(name.substr(dot + 1));

  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"webm", "video/webm"},
      {"mp4", "video/mp4"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmar::platform
