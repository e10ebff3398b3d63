/*
 * Turns a fixed table of granted plugin operations into the GrantList of window "main": each kind
 * and operation becomes a key of the form plugin:KIND|OPERATION holding one unscoped grant for
 * that window from local pages. The opener's open_url then gets a second grant tied to command
 * scope 1, and URL allow lists are added for that scope and for the whole opener kind. The denied
 * map and app_permissions keep their defaults.
 */
#include "app_config/permissions.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velmar::app_config {
namespace {

struct KindGrants {
  std::string_view kind;
  std::vector<std::string_view> operations;
};

// The operations granted to the window "main", by kind. Everything a kind
// offers beyond these (window changes, webview creation, `process|exit`,
// `opener|open_path`, ...) stays refused.
std::vector<KindGrants> granted_operations() {
  // Rebuilt on every call; an operation listed twice under one kind would give its key two
  // identical grants.
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", kFrameworkVersionOperation}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
}

Grant main_window_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  // Local context, the single window pattern "main" with no wildcard, no webview patterns, and the
  // scope number only when one is given.
  return Grant{ExecutionContext::Local, {"main"}, {}, scope};
}

std::vector<nlohmann::json> url_patterns(std::initializer_list<std::string_view> patterns) {
  std::vector<nlohmann::json> values;
  // Each pattern becomes a one-member JSON object, e.g. "tel:*" becomes {"url": "tel:*"}.
  for (const auto pattern : patterns) values.push_back({{"url", std::string(pattern)}});
  return values;
}

}  // namespace

std::string operation_key(std::string_view kind, std::string_view operation) {
  // For example kind "event" and operation "emit" give "plugin:event|emit".
  return fmt::format("plugin:{}|{}", kind, operation);
}

GrantList build_grant_list() {
  GrantList list;
  for (const auto& [kind, operations] : granted_operations()) {
    for (const auto operation : operations) {
      // operator[] creates the key's empty list on first use, so each key holds exactly one grant
      // after this loop.
      list.allowed[operation_key(kind, operation)].push_back(main_window_grant());
    }
  }
  // The opener's `open_url` is granted twice: plainly through its default set,
  // and once more with its own scope.
  list.allowed[operation_key("opener", "open_url")].push_back(main_window_grant(1));
  // The number 1 here must match the scope number given to the open_url grant just above.
  list.command_scopes[1] = Scope{url_patterns({"x-apple.systempreferences:*", "message:*"}), {}};
  // Keyed by kind name, this allow list applies to the opener kind as a whole rather than to one
  // grant.
  list.global_scopes["opener"] =
      Scope{url_patterns({"mailto:*", "tel:*", "http://*", "https://*"}), {}};
  return list;
}

}  // namespace velmar::app_config
