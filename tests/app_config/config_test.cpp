/*
 * Checks the application context that build_app_context and create_context_on_large_stack produce
 * from an asset table: the one window's settings, the exact security policy, development and
 * bundle settings, the updater plugin and its signing key, identity and package details, asset
 * ownership and the shared icon. Each test builds its own context from the two-entry table defined
 * here, so results do not depend on the generated UI's files. The last test runs the build on a
 * thread asked for an 8 MiB stack, uses half of that stack first, and checks the thread's real
 * stack size.
 */
#include "app_config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/identity.h"
#include "platform/os/thread.h"

namespace velmar::app_config {
namespace {

// Stack asked for the context thread: 8 * 1024 * 1024 = 8,388,608 bytes; the thread test expects
// at least this much.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A small table of our own so the tests do not depend on the generated UI.
constexpr std::array<EmbeddedAsset, 2> kAssets{{
    {"/assets/app.js", {}},
    {"/index.html", {}},
}};
// Both entries carry empty data; only their paths matter, and list_assets must return them in this
// order.
const AssetData kAssetData{kAssets, {}, {}};

// The table is a local moved into build_app_context and ends when this function returns, so a
// context that still lists assets afterwards must hold the table itself.
AppContext build_from_scoped_table() {
  AssetTable table(kAssetData);
  return build_app_context(std::move(table));
}

// Splits on every occurrence of sep and keeps empty pieces: "a; b" with "; " gives {"a", "b"}, "a;
// " gives {"a", ""}, and an empty text gives {""}. Callers pass a non-empty sep.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    // When no separator remains, npos as the length takes the rest of the text.
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + sep.size();
  }
}

// Decodes padded standard Base64 with libsodium and returns nullopt when decoding fails or stops
// before the end of the text. The buffer starts at text.size() bytes, always enough since four
// characters decode to three bytes, and is then cut to the decoded length.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are passed as ignorable, so a space or newline inside the text ends decoding
  // early and the end check refuses it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Pins every default of the one configured window, so any change to the window configuration fails
// here field by field.
TEST(AppContext, MainWindowIsTheOnlyWindow) {
  const AppContext ctx = build_from_scoped_table();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSettings& w = ctx.config.windows[0];

  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmar");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 720.0);
  EXPECT_EQ(w.min_width, std::optional<double>(820.0));
  EXPECT_EQ(w.min_height, std::optional<double>(520.0));
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.prevent_overflow.has_value());

  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.maximized);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.focusable);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.transparent);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.always_on_bottom);
  EXPECT_FALSE(w.visible_on_all_workspaces);
  EXPECT_FALSE(w.content_protected);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);

  EXPECT_FALSE(w.user_agent.has_value());
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.data_directory.has_value());
  EXPECT_FALSE(w.data_store_identifier.has_value());
  EXPECT_FALSE(w.proxy_url.has_value());
  EXPECT_FALSE(w.additional_browser_args.has_value());
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.browser_extensions_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_FALSE(w.javascript_disabled);
  EXPECT_TRUE(w.general_autofill_enabled);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_FALSE(w.disable_input_accessory_view);
  EXPECT_FALSE(w.background_color.has_value());
  EXPECT_FALSE(w.background_throttling.has_value());
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.window_effects.has_value());
  EXPECT_FALSE(w.window_classname.has_value());
  EXPECT_FALSE(w.parent.has_value());
  EXPECT_FALSE(w.hidden_title);
  EXPECT_FALSE(w.accept_first_mouse);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
}

TEST(AppContext, SecurityPolicyIsExactAndInOrder) {
  const std::string_view policy = security_policy_text();
  EXPECT_EQ(policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost");

  // Takes the first word of each "; "-separated directive, checking the directive names and their
  // order apart from their sources.
  std::vector<std::string> names;
  for (const auto& directive : split(policy, "; ")) names.push_back(split(directive, " ")[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "style-src", "img-src", "media-src",
                                             "connect-src"}));
  // Scripts fall back to default-src; the asset layer adds the hashes.
  EXPECT_EQ(policy.find("script-src"), std::string_view::npos);
  // The page never reaches the backend directly.
  EXPECT_EQ(policy.find("127.0.0.1"), std::string_view::npos);
  // Nor a development server: the embedded build never uses one.
  EXPECT_EQ(policy.find("ws:"), std::string_view::npos);
  // 1420 is the port of the dev_url checked in the next test.
  EXPECT_EQ(policy.find("1420"), std::string_view::npos);

  // The built context's security_policy must equal security_policy_text exactly.
  const AppContext ctx = build_from_scoped_table();
  EXPECT_EQ(ctx.config.security_policy, std::optional<std::string>(std::string(policy)));
}

TEST(AppContext, DevelopmentAndPackagingSettings) {
  const AppContext ctx = build_from_scoped_table();
  const Url& dev = ctx.config.dev_url;
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.host, "localhost");
  EXPECT_EQ(dev.port, std::optional<std::uint16_t>(1420));
  EXPECT_EQ(dev.path, "/");

  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(
      ctx.config.bundle_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.external_binaries, std::vector<std::string>{"binaries/velmar-backend"});
}

// The plugins map must hold only "updater", and that object exactly the keys endpoints and pubkey,
// so adding a plugin or a key fails this test.
TEST(AppContext, UpdaterIsTheOnlyPluginWithExactlyItsTwoKeys) {
  const AppContext ctx = build_from_scoped_table();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  ASSERT_TRUE(ctx.config.plugins.contains("updater"));
  const nlohmann::json& updater = ctx.config.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());

  // A set makes the key comparison ignore the order items() yields them in.
  std::set<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey"}));

  const nlohmann::json& endpoints = updater.at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_TRUE(endpoints[0].is_string());
  const std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, updater_endpoint());
  // The endpoint must pass the same Url::parse tested in semver_url_test, as https with a
  // non-empty host.
  const auto url = Url::parse(endpoint);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_FALSE(url->host.empty());
  EXPECT_EQ(url->path, "/updates/latest.json");
  // The same URL serves every version and platform.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  ASSERT_TRUE(updater.at("pubkey").is_string());
  EXPECT_EQ(updater.at("pubkey").get<std::string>(), updater_public_key());
}

TEST(AppContext, PublicKeyIsABase64MinisignKeyFile) {
  // sodium_init returns 0, or 1 when already initialised, and must succeed before
  // sodium_base642bin is used.
  ASSERT_GE(sodium_init(), 0);
  const std::string_view pubkey = updater_public_key();
  // 152 padded Base64 characters decode to at most 152 / 4 * 3 = 114 bytes: the comment line, a
  // newline and the key line.
  EXPECT_EQ(pubkey.size(), 152u);

  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value()) << "not valid Base64";
  const std::string text(file->begin(), file->end());
  // The decoded file must be exactly two lines; one trailing newline after the key line is dropped
  // before checking for a third.
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = text.substr(0, newline);
  std::string key_line = text.substr(newline + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";

  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key.has_value()) << "key line is not valid Base64: " << key_line;
  // "Ed", an 8-byte key id and the 32-byte Ed25519 public key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');

  // minisign writes the key id (little-endian) in upper-case hex in the comment.
  std::string key_id;
  // Bytes 2 to 9 are the key id; reading them from index 9 down to 2 turns little-endian storage
  // into printed order, two upper-case hex digits per byte, 16 characters in all.
  for (int i = 9; i >= 2; --i) key_id += fmt::format("{:02X}", (*key)[i]);
  EXPECT_NE(comment.find(key_id), std::string::npos) << comment << " does not name " << key_id;
}

TEST(AppContext, IdentityAndPackageDetails) {
  const AppContext ctx = build_from_scoped_table();
  EXPECT_EQ(ctx.config.product_name, "Velmar");
  EXPECT_EQ(ctx.config.version, "4.0.0");
  EXPECT_EQ(ctx.config.version, kVersion);
  EXPECT_EQ(ctx.config.identifier, kApplicationIdentifier);
  // The identifier must be 17 characters of dot-separated lower-case labels, each starting with a
  // letter, with at least two labels.
  EXPECT_EQ(ctx.config.identifier.size(), 17u);
  EXPECT_TRUE(
      std::regex_match(ctx.config.identifier, std::regex("[a-z][a-z0-9-]*(\\.[a-z][a-z0-9-]*)+")))
      << ctx.config.identifier;

  const PackageDetails& p = ctx.package;
  EXPECT_EQ(p.name, "Velmar");
  // SemVer's fields are major, minor, patch, pre-release and build, in that order.
  EXPECT_EQ(p.version, (SemVer{4, 0, 0, "", ""}));
  // The updater, the page and the records all see this one text.
  EXPECT_EQ(p.version.to_string(), kVersion);
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Desktop shell for the local meeting assistant");
  EXPECT_EQ(p.package_name, "velmar-desktop");
}

// The table the context was built from has already ended; both paths must still be listed, in the
// table's order.
TEST(AppContext, OwnsTheAssetTableAfterTheOriginalIsGone) {
  const AppContext ctx = build_from_scoped_table();
  ASSERT_NE(ctx.assets, nullptr);
  const auto listed = ctx.assets->list_assets();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, "/assets/app.js");
  EXPECT_EQ(listed[1].path, "/index.html");
}

// Comparing data() pointers passes only when the context's icon and default_window_icon share one
// pixel buffer.
TEST(AppContext, IconIsReferredToNotCopied) {
  const AppContext ctx = build_from_scoped_table();
  const Image icon = default_window_icon();
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  EXPECT_EQ(ctx.default_window_icon.rgba.data(), icon.rgba.data());
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), icon.rgba.size());
}

// Touches `bytes` of the calling thread's stack.
[[gnu::noinline]] std::uint8_t use_stack(std::size_t bytes) {
  // volatile keeps the writes from being dropped; writing once every 4096 bytes touches each page
  // of the block, so a stack too small for it faults rather than passing unnoticed.
  auto* block = static_cast<volatile std::uint8_t*>(__builtin_alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) block[i] = static_cast<std::uint8_t>(i >> 12);
  block[bytes - 1] = 7;
  // block[0] holds 0 (i = 0 gives 0 >> 12) and block[bytes - 1] holds 7, so for 4 MiB the result
  // is 7.
  return block[0] + block[bytes - 1];
}

TEST(ContextThread, BuildsTheContextOnAnEightMebibyteStack) {
  std::optional<AppContext> ctx;
  std::size_t stack_size = 0;
  std::uint8_t touched = 0;
  {
    AssetTable table(kAssetData);
    const auto started = platform::os::run_on_thread_with_stack(kContextStack, "context", [&] {
      // pthread_getattr_np reports the running thread's stack; if it fails, stack_size stays 0 and
      // the size check below fails.
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);
      }
      // Uses half of the requested stack before the build, so the context is built with about 4
      // MiB left.
      touched = use_stack(4 * 1024 * 1024);
      // The table is passed by pointer and lives only in the enclosing block.
      ctx = create_context_on_large_stack(&table);
    });
    // started holds an error text when the thread could not be started.
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  EXPECT_GE(stack_size, kContextStack);
  EXPECT_EQ(touched, 7);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.product_name, "Velmar");
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  ASSERT_NE(ctx->assets, nullptr);
  EXPECT_EQ(ctx->assets->list_assets().size(), 2u);
}

}  // namespace
}  // namespace velmar::app_config
