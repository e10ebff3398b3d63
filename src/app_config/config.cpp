/*
 * Builds the application context from compiled-in constants: the main window, the security policy,
 * the development URL, the updater's endpoint and key, and a window icon drawn at compile time.
 * build_app_context gathers them, parses the development URL and the package version (calling
 * platform::panic if either fails), and boxes the asset table it is given. The icon's pixels live
 * in static storage, so the Image handed out may refer to them for the program's whole life.
 */
#include "app_config/config.h"

#include <fmt/format.h>

#include <utility>

#include "app_config/identity.h"
#include "platform/panic.h"

namespace velmar::app_config {
namespace {

constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; "
    "media-src 'self' blob: data:; "
    // The page always comes from the embedded assets: the development
    // server's WebSocket is never used, and listing it would let a page
    // script hand the token to whoever listens on that port.
    "connect-src ipc: http://ipc.localhost";

// Parsed only in build_app_context; a value Url::parse refuses stops start-up there.
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

constexpr std::string_view kUpdaterEndpoint = "https://updates.velmar.app/updates/latest.json";

// Base64 of the release key's minisign public-key file. The secret half is
// kept by the release process, never in this repository.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTlFOEJCNUUyNUNGMTRGNgpSV1QyRk04bFhydm9XUU"
    "U2SnJ3enVLMnVxdDFRWlZ4eVNtSDNLYStXVDBiY1RMVWw2ZHZQalBrSwo=";

constexpr std::uint32_t kIconSize = 32;

// The default window icon: a slate-blue rounded square with an amber "V".
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  // Zero-initialised, so a pixel the corner test skips stays fully transparent.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  constexpr int radius = 6;
  for (int y = 0; y < static_cast<int>(kIconSize); ++y) {
    for (int x = 0; x < static_cast<int>(kIconSize); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * kIconSize + x) * 4;
      // Distance into a corner's quarter circle, to leave the corners transparent.
      const int cx = x < radius ? radius - 1 - x : (x > 31 - radius ? x - (32 - radius) : -1);
      const int cy = y < radius ? radius - 1 - y : (y > 31 - radius ? y - (32 - radius) : -1);
      // Example: x = 0, y = 0 gives cx = cy = 5 and 50 > 25, so it is cut; x = 0, y = 5 gives 25,
      // which is kept. Outside the corner bands cx or cy is -1, so nothing is cut.
      if (cx >= 0 && cy >= 0 && cx * cx + cy * cy > (radius - 1) * (radius - 1)) continue;
      std::uint8_t r = 30, g = 41, b = 59;
      // The glyph: two strokes meeting at the bottom, 3 px wide, rows 8..24.
      if (y >= 8 && y <= 24) {
        const int t = y - 8;                // 0..16
        // Each stroke moves 7 px inward over 16 rows: at y = 8 they cover x 8..10 and 21..23, at y
        // = 24 they cover 15..17 and 14..16, overlapping into the point.
        const int left = 8 + (t * 7) / 16;  // 8 -> 15
        const int right = 23 - (t * 7) / 16;
        if ((x >= left && x < left + 3) || (x > right - 3 && x <= right)) {
          r = 245, g = 158, b = 11;
        }
      }
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

// Fields not set here keep WindowSettings' defaults, so optional ones such as x, y and the maximum
// size stay unset.
WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1100;
  w.height = 720;
  w.min_width = 820;
  w.min_height = 520;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.fullscreen = w.maximized = false;
  w.focus = w.focusable = w.visible = w.decorations = true;
  w.transparent = false;
  w.shadow = true;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.use_https_scheme = false;
  w.javascript_disabled = false;
  w.general_autofill_enabled = true;
  w.allow_link_preview = true;
  w.scroll_bar_style = ScrollBarStyle::Default;
  w.title_bar_style = TitleBarStyle::Visible;
  return w;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  Url url;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(fmt::format("{:?} is not an absolute URL", text));
  }
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    const auto n = parse_number(authority.substr(pc + 1));
    if (!n || *n > 65535) return std::unexpected(fmt::format("invalid port in {:?}", text));
    url.port = static_cast<std::uint16_t>(*n);
    authority = authority.substr(0, pc);
  }
  if (authority.empty()) return std::unexpected(fmt::format("empty host in {:?}", text));
  url.host = std::string(authority);
  return url;
}

std::string Url::to_string() const {
  return port ? fmt::format("{}://{}:{}{}", scheme, host, *port, path)
              : fmt::format("{}://{}{}", scheme, host, path);
}

std::string_view security_policy_text() {
  return kSecurityPolicy;
}
std::string_view updater_endpoint() {
  return kUpdaterEndpoint;
}
std::string_view updater_public_key() {
  return kUpdaterPublicKey;
}

Image default_window_icon() {
  return Image{kIconPixels, kIconSize, kIconSize};
}

// The table is moved into a heap box the context owns; the caller's table is left moved-from.
AppContext build_app_context(AssetTable&& assets) {
  CompiledConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kApplicationIdentifier);
  config.windows.push_back(main_window());
  config.security_policy = std::string(kSecurityPolicy);
  auto dev_url = Url::parse(kDevServerUrl);
  // Both parses read compile-time constants, so this panic only fires if a constant is changed to
  // a form the parser refuses.
  if (!dev_url) platform::panic(fmt::format("invalid development server URL: {}", dev_url.error()));
  config.dev_url = std::move(*dev_url);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.external_binaries = {"binaries/velmar-backend"};
  config.plugins["updater"] =
      nlohmann::json{{"endpoints", nlohmann::json::array({std::string(kUpdaterEndpoint)})},
                     {"pubkey", std::string(kUpdaterPublicKey)}};

  auto version = SemVer::parse(kVersion);
  if (!version) platform::panic(fmt::format("invalid package version: {}", version.error()));
  PackageDetails package{std::string(kProductName), std::move(*version), "",
                         "Desktop shell for the local meeting assistant", "velmar-desktop"};

  auto boxed = std::make_unique<AssetTable>(std::move(assets));
  return AppContext{std::move(config), std::move(package), default_window_icon(), std::move(boxed),
                    build_grant_list()};
}

// Moves out of *assets, which must not be null; the caller's table is moved-from afterwards.
AppContext create_context_on_large_stack(AssetTable* assets) {
  return build_app_context(std::move(*assets));
}

}  // namespace velmar::app_config
