/*
 * Checks how answer_asset_request turns a request path into an AssetResponse, and how
 * mime_type_for names file types. Most tests use a shared table built from the fixture tree, and
 * compare bodies and Content-Security-Policy hashes with files read from disk. Others build small
 * HandMadeTable instances, for cases the fixture does not have: broken streams, per-page hashes
 * and nonce placeholders. Path resolution and fallback to the entry document are covered first.
 * Then come 500 answers and the rules for merging hashes and nonces into a configured policy.
 * Every response is also expected to carry Access-Control-Allow-Origin "*".
 */
#include "platform/asset_protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "app_config/config.h"
#include "test_support.h"
#include "velmar_empty_assets.h"
#include "velmar_fixture_assets.h"

namespace velmar::test {
namespace {

using app_config::AssetTable;
using platform::answer_asset_request;
using platform::AssetResponse;
using platform::mime_type_for;

// The shape of the shell's configured policy: no script-src of its own.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost";

// Built on the first call and then shared by every test in this file; the tests only read from it.
const AssetTable& fixture_table() {
  static const AssetTable table(fixture_asset_data());
  return table;
}

// Finds the header by exact, case-sensitive name and returns nullopt if it is absent. Each check
// through this helper also fails the test if the header appears more than once; in that case the
// last value is returned.
std::optional<std::string> header(const AssetResponse& response, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : response.headers) {
    if (key == name) {
      EXPECT_FALSE(found.has_value()) << "header given twice: " << name;
      found = value;
    }
  }
  return found;
}

// Reads a file below the fixture directory in binary; read_file throws if the file cannot be
// opened.
std::string fixture(std::string_view relative) {
  return read_file(fixture_dir() / relative);
}

// The fixture policy has no script-src, so one is expected at the end, holding 'self' and then the
// three script hashes. Their order is the byte order of the paths: app-abc.js, vendor-big.js,
// worker.mjs.
std::string expected_entry_policy() {
  return std::string(kPolicy) + "; script-src 'self' " +
         sha256_source(fixture("assets/app-abc.js")) + " " +
         sha256_source(fixture("assets/vendor-big.js")) + " " +
         sha256_source(fixture("assets/worker.mjs"));
}

TEST(AssetRequest, EntryDocumentCarriesThePolicyWithEveryScriptHash) {
  // The empty request is taken as the root, the same as "/".
  for (std::string_view request : {"/", "/index.html", ""}) {
    SCOPED_TRACE(request);
    const auto response = answer_asset_request(fixture_table(), kPolicy, request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, "text/html");
    EXPECT_EQ(response.body, fixture("index.html"));
    EXPECT_EQ(header(response, "Content-Security-Policy"), expected_entry_policy());
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
  }
}

// A path that names no stored file still gets status 200 with the entry document and its full
// policy, never a 404.
TEST(AssetRequest, UnknownPathsFallBackToTheEntryDocument) {
  for (std::string_view request : {
           "/settings",           // deep link into the application
           "/settings/",          //
           "/sessions/42/notes",  //
           "/assets/missing.js",  // a missing script still answers as HTML
           "/INDEX.HTML",         // paths are case-sensitive
           "/Page.html",          //
           "/page.html//",        // only one trailing slash is dropped
           "//page.html",         // and only one leading slash
           "/%FF%FE",             // not UTF-8 once decoded
       }) {
    SCOPED_TRACE(request);
    const auto response = answer_asset_request(fixture_table(), kPolicy, request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, "text/html");
    EXPECT_EQ(response.body, fixture("index.html"));
    EXPECT_EQ(header(response, "Content-Security-Policy"), expected_entry_policy());
  }
}

// Each case shows one resolution rule: one leading and one trailing slash are optional; ".html" is
// added to a bare name; "/sub" finds "sub/index.html"; percent escapes are decoded, in either case
// of hex digit, and %2F counts as a real separator.
TEST(AssetRequest, ResolvesPathsToFiles) {
  struct Case {
    std::string_view request;
    std::string_view file;
    std::string_view mime;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/page.html", "page.html", "text/html"},
           {"/page.html/", "page.html", "text/html"},
           {"/page", "page.html", "text/html"},
           {"/page/", "page.html", "text/html"},
           {"/sub", "sub/index.html", "text/html"},
           {"/sub/", "sub/index.html", "text/html"},
           {"/sub/index.html", "sub/index.html", "text/html"},
           {"/sub%2Findex.html", "sub/index.html", "text/html"},
           {"page.html", "page.html", "text/html"},
           {"/assets/app-abc.js", "assets/app-abc.js", "text/javascript"},
           {"/assets/app-abc.js/", "assets/app-abc.js", "text/javascript"},
           {"/assets/worker.mjs", "assets/worker.mjs", "text/javascript"},
           {"/assets/style.css", "assets/style.css", "text/css"},
           {"/assets/Logo.svg", "assets/Logo.svg", "image/svg+xml"},
           {"/files/read%20me.txt", "files/read me.txt", "text/plain"},
           {"/files/read me.txt", "files/read me.txt", "text/plain"},
           {"/files/caf%C3%A9.txt", "files/caf\xC3\xA9.txt", "text/plain"},
           {"/files/caf%c3%a9.txt", "files/caf\xC3\xA9.txt", "text/plain"},
           {"/files/caf\xC3\xA9.txt", "files/caf\xC3\xA9.txt", "text/plain"},
       }) {
    SCOPED_TRACE(c.request);
    const auto response = answer_asset_request(fixture_table(), kPolicy, c.request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, c.mime);
    EXPECT_EQ(response.body, fixture(c.file));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
  }
}

// Scripts, stylesheets and text files are served without a policy header, even when a policy is
// configured.
TEST(AssetRequest, OnlyPagesGetAPolicy) {
  for (std::string_view request :
       {"/assets/app-abc.js", "/assets/style.css", "/files/read%20me.txt"}) {
    EXPECT_EQ(
        header(answer_asset_request(fixture_table(), kPolicy, request), "Content-Security-Policy"),
        std::nullopt)
        << request;
  }
  // Every page gets the global script hashes, not only the entry document.
  EXPECT_EQ(
      header(answer_asset_request(fixture_table(), kPolicy, "/page"), "Content-Security-Policy"),
      expected_entry_policy());
}

// The header the shell really serves: page scripts may connect to the command
// bridge only, never to a development server's port.
TEST(AssetRequest, ServedPolicyConnectsToTheBridgeOnly) {
  // Uses the policy the application is configured with, not kPolicy, so this checks the header as
  // it is really served.
  const auto served =
      header(answer_asset_request(fixture_table(), app_config::security_policy_text(), "/"),
             "Content-Security-Policy");
  ASSERT_TRUE(served.has_value());
  // Takes the connect-src directive up to its ';'. If the directive is last, end is npos, and
  // passing npos as the count makes substr run to the end of the header.
  const auto start = served->find("connect-src ");
  ASSERT_NE(start, std::string::npos);
  const auto end = served->find(';', start);
  EXPECT_EQ(served->substr(start, end == std::string::npos ? end : end - start),
            "connect-src ipc: http://ipc.localhost");
  // These searches cover the whole header, so such a source in any directive fails the test, not
  // only one in connect-src.
  EXPECT_EQ(served->find("1420"), std::string::npos);
  EXPECT_EQ(served->find("ws:"), std::string::npos);
}

// With no policy, no CSP header is added at all, not even the script hashes; the CORS header is
// still sent.
TEST(AssetRequest, NoConfiguredPolicyMeansNoPolicyHeader) {
  const auto response = answer_asset_request(fixture_table(), std::nullopt, "/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fixture("index.html"));
  EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
}

// Checks the biggest asset end to end, and that its hash matches the one the table lists for the
// entry page.
TEST(AssetRequest, LargestScriptIsServedWhole) {
  const auto response = answer_asset_request(fixture_table(), kPolicy, "/assets/vendor-big.js");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fixture("assets/vendor-big.js"));
  // Fixture pages have empty lists of their own, so this holds the three global script hashes.
  // vendor-big.js sorts second, so it is index 1.
  const auto listed = fixture_table().page_csp_hashes("/index.html");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].text, sha256_source(response.body));
}

// With no entry document to fall back on, the answer is 500 text/plain. The body names the decoded
// path with its slashes dropped, or index.html for the root. It carries no policy header even when
// one is configured.
TEST(AssetRequest, NothingToServeIsA500) {
  const AssetTable empty(empty_asset_data());
  struct Case {
    std::string_view request;
    std::string_view body;
  };
  // "%FF" decodes to a byte that is not valid UTF-8, and the body shows it as U+FFFD, whose UTF-8
  // bytes are EF BF BD.
  for (const Case& c : std::initializer_list<Case>{
           {"/", "asset not found: index.html"},
           {"/index.html", "asset not found: index.html"},
           {"/settings/", "asset not found: settings"},
           {"/a%20b", "asset not found: a b"},
           {"/%FF", "asset not found: \xEF\xBF\xBD"},
       }) {
    SCOPED_TRACE(c.request);
    const auto response = answer_asset_request(empty, kPolicy, c.request);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.mime_type, "text/plain");
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
  }
}

// These five bytes are not a stream the table can decode, and the claimed size is the default 0. A
// lookup that fails is reported the same way as a file that does not exist.
TEST(AssetRequest, BrokenEntryDocumentIsA500) {
  HandMadeTable made;
  made.stored("/index.html", {1, 2, 3, 4, 5});
  const AssetTable table(made.data());
  const auto response = answer_asset_request(table, kPolicy, "/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "asset not found: index.html");
}

using Kind = app_config::CspSourceHash::Kind;

std::string policy_of(HandMadeTable& made, std::string_view policy, std::string_view request) {
  const AssetTable table(made.data());
  return header(answer_asset_request(table, policy, request), "Content-Security-Policy")
      .value_or("<none>");
}

// From the cases: hashes go after the sources a directive already has. 'self' is added only if no
// case-variant of it is there. script-src and style-src are added at the end when they are
// missing. Separators become "; " and single spaces. A directive name keeps the case it was
// written in.
TEST(AssetPolicy, MergesHashesIntoExistingDirectives) {
  struct Case {
    std::string_view policy;
    std::string_view expected;
  };
  // Example: "Script-Src 'none'" keeps its name and 'none', then gets 'self' 'h1'. Because no
  // style-src exists, "style-src 'self' 's1'" is appended after it.
  for (const Case& c : std::initializer_list<Case>{
           // script-src present without 'self': 'self' goes after its sources.
           {"default-src 'self'; script-src https://cdn.test",
            "default-src 'self'; script-src https://cdn.test 'self' 'h1'; style-src 'self' 's1'"},
           // 'self' already there (in any case) is not repeated.
           {"script-src 'self'; style-src 'SELF' 'unsafe-inline'",
            "script-src 'self' 'h1'; style-src 'SELF' 'unsafe-inline' 's1'"},
           // Untidy separators and spacing are normalised.
           {"  default-src 'self' ;;img-src\t'self'  data: ;",
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'h1'; style-src 'self' "
            "'s1'"},
           // Directive names are case-insensitive.
           {"Script-Src 'none'", "Script-Src 'none' 'self' 'h1'; style-src 'self' 's1'"},
           {"", "script-src 'self' 'h1'; style-src 'self' 's1'"},
       }) {
    SCOPED_TRACE(c.policy);
    // One global script hash and one style hash listed for the entry page only. Each case
    // therefore expects one script source and one style source.
    HandMadeTable made;
    made.file("/index.html", "<p>hi</p>")
        .global_hash(Kind::Script, "'h1'")
        .page("/index.html", {{Kind::Style, "'s1'"}});
    EXPECT_EQ(policy_of(made, c.policy, "/"), c.expected);
  }
}

// With no sources to add, not even script-src 'self' is appended, and the configured text comes
// back byte for byte.
TEST(AssetPolicy, WithoutHashesOrNoncesThePolicyIsLeftAsItIs) {
  HandMadeTable made;
  made.file("/index.html", "<p>hi</p>").page("/index.html", {});
  EXPECT_EQ(policy_of(made, kPolicy, "/"), kPolicy);
}

// "/other" resolves to other.html, which has no list of its own and so gets only the global hash.
TEST(AssetPolicy, PageListAppliesOnlyToItsPage) {
  HandMadeTable made;
  made.file("/index.html", "i")
      .file("/other.html", "o")
      .global_hash(Kind::Script, "'g'")
      .page("/index.html", {{Kind::Script, "'mine'"}});
  EXPECT_EQ(policy_of(made, "default-src 'self'", "/"),
            "default-src 'self'; script-src 'self' 'g' 'mine'");
  EXPECT_EQ(policy_of(made, "default-src 'self'", "/other"),
            "default-src 'self'; script-src 'self' 'g'");
}

// Each placeholder attribute gets its own nonce, even when the same placeholder appears twice.
// Script nonces go into script-src in document order, before the hashes; the style nonce goes into
// style-src.
TEST(AssetPolicy, NoncePlaceholdersGetFreshNoncesListedBeforeTheHashes) {
  HandMadeTable made;
  made.file("/index.html",
            "<script nonce=\"__VELMAR_SCRIPT_NONCE__\"></script>"
            "<style nonce=\"__VELMAR_STYLE_NONCE__\"></style>"
            "<script nonce=\"__VELMAR_SCRIPT_NONCE__\"></script>")
      .global_hash(Kind::Script, "'h1'");
  const AssetTable table(made.data());
  const auto response = answer_asset_request(table, "default-src 'self'", "/");

  // Every "__VELMAR_" placeholder in the body has been replaced.
  EXPECT_EQ(response.body.find("__VELMAR_"), std::string::npos);
  std::vector<std::string> nonces;
  constexpr std::string_view kAttr = "nonce=\"";
  // Each pass moves `at` past `nonce="`, so the next find starts after the attribute just read.
  for (auto at = response.body.find(kAttr); at != std::string::npos;
       at = response.body.find(kAttr, at)) {
    at += kAttr.size();
    // The nonce runs from just after the opening quote to the next '"'.
    nonces.push_back(response.body.substr(at, response.body.find('"', at) - at));
  }
  ASSERT_EQ(nonces.size(), 3u);
  // Three distinct values show the nonces are not shared, even between the two script
  // placeholders.
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u);
  for (const auto& nonce : nonces) {
    EXPECT_GE(nonce.size(), 16u);
    // base64-value of the nonce-source grammar.
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/-_="),
              std::string::npos)
        << nonce;
  }

  // nonces[0] and nonces[2] are the two script tags and nonces[1] is the style tag, in body order.
  // The style directive holds only 'self' and the nonce, because no style hash is listed.
  EXPECT_EQ(header(response, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[2] +
                "' 'h1'; style-src 'self' 'nonce-" + nonces[1] + "'");

  // A second request gets nonces of its own.
  const auto again = answer_asset_request(table, "default-src 'self'", "/");
  // The body of a second request does not contain the first request's nonce.
  EXPECT_EQ(again.body.find(nonces[0]), std::string::npos);
}

// Without a policy, no nonces are made and the placeholders are served as stored.
TEST(AssetPolicy, PlaceholdersAreLeftAloneWithoutAPolicy) {
  HandMadeTable made;
  made.file("/index.html", "<script nonce=\"__VELMAR_SCRIPT_NONCE__\"></script>");
  const AssetTable table(made.data());
  const auto response = answer_asset_request(table, std::nullopt, "/");
  EXPECT_EQ(response.body, "<script nonce=\"__VELMAR_SCRIPT_NONCE__\"></script>");
}

// Under a policy, an HTML page is read as UTF-8, and each invalid sequence becomes one U+FFFD:
// both the lone \xFF and the cut-off \xC3. Without a policy, and for non-page files even under
// one, the bytes are passed through as they are.
TEST(AssetPolicy, PagesServedUnderAPolicyAreTakenAsText) {
  const std::string broken = "<p>\xFF\xC3</p>";
  HandMadeTable made;
  made.file("/index.html", broken).file("/data.bin", broken);
  const AssetTable table(made.data());
  EXPECT_EQ(answer_asset_request(table, kPolicy, "/").body, "<p>\xEF\xBF\xBD\xEF\xBF\xBD</p>");
  EXPECT_EQ(answer_asset_request(table, std::nullopt, "/").body, broken);
  const auto binary = answer_asset_request(table, kPolicy, "/data.bin");
  EXPECT_EQ(binary.body, broken);
  EXPECT_EQ(binary.mime_type, "application/octet-stream");
}

// From the cases: only the text after the last '.' of the last path component counts, and it is
// matched case-insensitively. "/dir.js/file", ".tar.gz" and a trailing dot all fall back to
// application/octet-stream, while ".js.map" counts as ".map".
TEST(MimeType, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/a/b.HTML", "text/html"},
           {"/app.js", "text/javascript"},
           {"/w.mjs", "text/javascript"},
           {"/s.css", "text/css"},
           {"/d.json", "application/json"},
           {"/app.js.map", "application/json"},
           {"/i.svg", "image/svg+xml"},
           {"/i.png", "image/png"},
           {"/i.jpg", "image/jpeg"},
           {"/i.jpeg", "image/jpeg"},
           {"/i.gif", "image/gif"},
           {"/i.webp", "image/webp"},
           {"/favicon.ico", "image/vnd.microsoft.icon"},
           {"/f.woff", "font/woff"},
           {"/f.woff2", "font/woff2"},
           {"/m.wasm", "application/wasm"},
           {"/r.txt", "text/plain"},
           {"/noextension", "application/octet-stream"},
           {"/dir.js/file", "application/octet-stream"},
           {"/archive.tar.gz", "application/octet-stream"},
           {"/trailingdot.", "application/octet-stream"},
       }) {
    EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
  }
}

}  // namespace
}  // namespace velmar::test
