// The configuration compiled into the executable and the application context
// built from it once at start-up. Nothing here reads the environment or disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/asset_table.h"
#include "app_config/permissions.h"
#include "app_config/semver.h"

namespace velmar::app_config {

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  static std::expected<Url, std::string> parse(std::string_view text);
  std::string to_string() const;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window of the configuration. "not set" settings are empty optionals.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  bool incognito = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> theme;
  std::optional<std::string> window_effects;
  std::optional<std::string> window_classname;
  std::optional<std::string> parent;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
};

struct CompiledConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::optional<std::string> security_policy;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image referred to, not copied.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  CompiledConfig config;
  PackageDetails package;
  Image default_window_icon;
  std::unique_ptr<AssetTable> assets;
  // What the window "main" may call beyond the shell's own commands.
  GrantList permissions;
};

// The security policy as one text.
std::string_view security_policy_text();

// The updater's endpoint and public key (Base64 of a minisign public-key file).
std::string_view updater_endpoint();
std::string_view updater_public_key();

// The 32 x 32 RGBA default window icon (4,096 bytes).
Image default_window_icon();

// Builds the whole context; takes the asset table's record over.
AppContext build_app_context(AssetTable&& assets);

// The body of the context thread: builds the context from the table the
// run function made on its own stack.
AppContext create_context_on_large_stack(AssetTable* assets);

}  // namespace velmar::app_config
