// The grant list of the window "main" and the check the bridge applies to
// every invocation from the page.
#include "app_config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/plugins/acl.h"

namespace {

using nlohmann::json;
using velmar::app_config::build_grant_list;
using velmar::app_config::ExecutionContext;
using velmar::app_config::GrantList;
using velmar::platform::AclVerdict;
using velmar::platform::check_invoke;
using velmar::platform::wildcard_match;

// A function-local static, built on the first call and shared by every later test. It is handed
// out const, so DenyScopeOverridesAllow builds its own list to edit.
const GrantList& grants() {
  static const GrantList list = build_grant_list();
  return list;
}

// One invocation as the bridge would see it, with the verdict and exact text expected.
struct InvokeCase {
  std::string name;
  std::string window;
  // Whether the calling page is local; each row with false expects a refusal.
  bool local;
  // Either "plugin:<kind>|<operation>" or a bare shell command name such as backend_request. It is
  // compared exactly, so case and trailing blanks matter.
  std::string key;
  json args;
  AclVerdict verdict;
  std::string text;  // expected rejection text; empty when allowed
};

void PrintTo(const InvokeCase& c, std::ostream* os) {
  *os << c.name;
}

class InvokeTest : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(InvokeTest, DecidesAsGranted) {
  const InvokeCase& c = GetParam();
  // check_invoke takes the grant list, window label, locality, key and arguments, and returns the
  // verdict together with the refusal text.
  const auto decision = check_invoke(grants(), c.window, c.local, c.key, c.args);
  EXPECT_EQ(decision.verdict, c.verdict);
  // The text is compared too, since each refusal kind has its own wording.
  EXPECT_EQ(decision.text, c.text);
}

// An empty object, not null, so a row like open_url_missing_url finds no url at all.
const json kNoArgs = json::object();
// Arguments for open_url, shaped as {"url": address}.
json url(std::string address) {
  return json{{"url", std::move(address)}};
}
// The wording used for a key that has no grant for this window and context.
std::string acl(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// Refused carries three wordings: the ACL text, the url text, and an invalid-argument text. The
// last appears when url is missing or is not a string, as with 5, and no pattern is tried in that
// case.
constexpr auto Allowed = AclVerdict::Allowed;
constexpr auto Refused = AclVerdict::Refused;
// Short names keep rows on one line; Unsupported stands for AclVerdict::NotSupported.
constexpr auto Unsupported = AclVerdict::NotSupported;

INSTANTIATE_TEST_SUITE_P(
    Table, InvokeTest,
    ::testing::Values(
        InvokeCase{"process_restart", "main", true, "plugin:process|restart", kNoArgs, Allowed, ""},
        InvokeCase{"process_exit", "main", true, "plugin:process|exit", kNoArgs, Refused,
                   acl("plugin:process|exit")},
        InvokeCase{"shortcut_register", "main", true, "plugin:global-shortcut|register", kNoArgs,
                   Allowed, ""},
        InvokeCase{"shortcut_unregister_all", "main", true, "plugin:global-shortcut|unregister_all",
                   kNoArgs, Refused, acl("plugin:global-shortcut|unregister_all")},
        InvokeCase{"shortcut_register_all", "main", true, "plugin:global-shortcut|register_all",
                   kNoArgs, Refused, acl("plugin:global-shortcut|register_all")},
        InvokeCase{"window_set_title", "main", true, "plugin:window|set_title", kNoArgs, Refused,
                   acl("plugin:window|set_title")},
        InvokeCase{"opener_open_path", "main", true, "plugin:opener|open_path",
                   json{{"path", "/etc"}}, Refused, acl("plugin:opener|open_path")},
        InvokeCase{"open_url_tel", "main", true, "plugin:opener|open_url", url("tel:+4912345"),
                   Allowed, ""},
        InvokeCase{"open_url_file", "main", true, "plugin:opener|open_url",
                   url("file:///etc/passwd"), Refused,
                   "Not allowed to open url file:///etc/passwd"},
        InvokeCase{"open_url_file_with_program", "main", true, "plugin:opener|open_url",
                   json{{"url", "file:///etc/passwd"}, {"with", "xdg-open"}}, Refused,
                   "Not allowed to open url file:///etc/passwd with xdg-open"},
        InvokeCase{"open_url_with_null", "main", true, "plugin:opener|open_url",
                   json{{"url", "ftp://x"}, {"with", nullptr}}, Refused,
                   "Not allowed to open url ftp://x"},
        InvokeCase{"open_url_https_deep", "main", true, "plugin:opener|open_url",
                   url("https://example.com/a/b?c=d#e"), Allowed, ""},
        InvokeCase{"open_url_http", "main", true, "plugin:opener|open_url", url("http://x"),
                   Allowed, ""},
        InvokeCase{"open_url_mailto", "main", true, "plugin:opener|open_url",
                   url("mailto:support@example.com"), Allowed, ""},
        InvokeCase{"open_url_command_scope_message", "main", true, "plugin:opener|open_url",
                   url("message:%3Cid%3E"), Allowed, ""},
        InvokeCase{"open_url_command_scope_prefs", "main", true, "plugin:opener|open_url",
                   url("x-apple.systempreferences:com.apple.preference.security"), Allowed, ""},
        InvokeCase{"open_url_javascript", "main", true, "plugin:opener|open_url",
                   url("javascript:alert(1)"), Refused,
                   "Not allowed to open url javascript:alert(1)"},
        InvokeCase{"open_url_scheme_prefix_only", "main", true, "plugin:opener|open_url",
                   url("https:/x"), Refused, "Not allowed to open url https:/x"},
        InvokeCase{"open_url_leading_blank", "main", true, "plugin:opener|open_url",
                   url(" https://x"), Refused, "Not allowed to open url  https://x"},
        InvokeCase{"open_url_missing_url", "main", true, "plugin:opener|open_url", kNoArgs, Refused,
                   "invalid argument url of command plugin:opener|open_url: expected text"},
        InvokeCase{"open_url_url_number", "main", true, "plugin:opener|open_url", json{{"url", 5}},
                   Refused,
                   "invalid argument url of command plugin:opener|open_url: expected text"},
        InvokeCase{"open_url_remote_page", "main", false, "plugin:opener|open_url",
                   url("https://x"), Refused, acl("plugin:opener|open_url")},
        InvokeCase{"remote_page_restart", "main", false, "plugin:process|restart", kNoArgs, Refused,
                   acl("plugin:process|restart")},
        InvokeCase{"remote_page_version", "main", false, "plugin:app|version", kNoArgs, Refused,
                   acl("plugin:app|version")},
        InvokeCase{"other_window", "settings", true, "plugin:process|restart", kNoArgs, Refused,
                   acl("plugin:process|restart")},
        InvokeCase{"window_label_prefix", "mainx", true, "plugin:app|version", kNoArgs, Refused,
                   acl("plugin:app|version")},
        InvokeCase{"unknown_plugin", "main", true, "plugin:shell|execute", kNoArgs, Refused,
                   acl("plugin:shell|execute")},
        InvokeCase{"key_case_differs", "main", true, "plugin:Process|restart", kNoArgs, Refused,
                   acl("plugin:Process|restart")},
        InvokeCase{"key_trailing_blank", "main", true, "plugin:process|restart ", kNoArgs, Refused,
                   acl("plugin:process|restart ")},
        InvokeCase{"granted_not_called_reveal", "main", true, "plugin:opener|reveal_item_in_dir",
                   json{{"path", "/tmp"}}, Unsupported,
                   "Command plugin:opener|reveal_item_in_dir not supported"},
        InvokeCase{"granted_not_called_resources_close", "main", true, "plugin:resources|close",
                   kNoArgs, Unsupported, "Command plugin:resources|close not supported"},
        InvokeCase{"granted_not_called_updater_install", "main", true, "plugin:updater|install",
                   kNoArgs, Unsupported, "Command plugin:updater|install not supported"},
        InvokeCase{"granted_not_called_unlisten", "main", true, "plugin:event|unlisten", kNoArgs,
                   Unsupported, "Command plugin:event|unlisten not supported"},
        InvokeCase{"granted_not_called_window_title", "main", true, "plugin:window|title", kNoArgs,
                   Unsupported, "Command plugin:window|title not supported"},
        InvokeCase{"not_supported_only_for_main", "settings", true, "plugin:window|title", kNoArgs,
                   Refused, acl("plugin:window|title")},
        InvokeCase{"app_version", "main", true, "plugin:app|version", kNoArgs, Allowed, ""},
        InvokeCase{"event_listen", "main", true, "plugin:event|listen", kNoArgs, Allowed, ""},
        InvokeCase{"notify", "main", true, "plugin:notification|notify", kNoArgs, Allowed, ""},
        InvokeCase{"updater_download_and_install", "main", true,
                   "plugin:updater|download_and_install", kNoArgs, Allowed, ""},
        InvokeCase{"shell_command_needs_no_grant", "main", true, "backend_request", kNoArgs,
                   Allowed, ""},
        InvokeCase{"shell_command_any_window", "settings", true, "crash_state", kNoArgs, Allowed,
                   ""},
        InvokeCase{"shell_command_remote_page", "main", false, "backend_request", kNoArgs, Refused,
                   acl("backend_request")}),
    [](const auto& info) { return info.param.name; });

// Every operation the page may call and every one it may not, by kind.
struct KindCase {
  // The kind is the part between "plugin:" and "|".
  std::string kind;
  // The complete set of operations granted for the kind, listed in any order.
  std::vector<std::string> granted;
  // A sample of operations that must be refused; an empty list means only the granted set is
  // checked.
  std::vector<std::string> refused;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.kind;
}

// Keeps the part after "plugin:<kind>|", so for kind "process" the key "plugin:process|restart"
// gives "restart". The trailing '|' stops kind "app" from catching keys of a kind whose name
// merely starts with it. found keeps list.allowed's iteration order and is compared with a sorted
// vector, so the test passes only if that order is sorted by key; with one shared prefix, that is
// the same as sorted by operation.
std::vector<std::string> granted_keys_of(const GrantList& list, const std::string& kind) {
  std::vector<std::string> found;
  const std::string prefix = "plugin:" + kind + "|";
  for (const auto& [key, _] : list.allowed) {
    if (key.starts_with(prefix)) found.push_back(key.substr(prefix.size()));
  }
  return found;
}

class KindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTest, GrantsExactlyTheListedOperations) {
  const KindCase& c = GetParam();
  // Sorting lets each row list its operations in any order.
  std::vector<std::string> expected = c.granted;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(granted_keys_of(grants(), c.kind), expected);
  for (const auto& operation : c.refused) {
    const std::string key = "plugin:" + c.kind + "|" + operation;
    // Refused operations are tried as main from a local page with no arguments. Each must give
    // Refused with the ACL text, not NotSupported.
    const auto decision = check_invoke(grants(), "main", true, key, json::object());
    EXPECT_EQ(decision.verdict, AclVerdict::Refused) << key;
    EXPECT_EQ(decision.text, acl(key));
  }
}

// Granted here means having a grant, not being served by the bridge. resources close, updater
// install, event unlisten, window title and opener reveal_item_in_dir are all listed here, yet
// they come back NotSupported in the invocation table.
INSTANTIATE_TEST_SUITE_P(
    Table, KindTest,
    ::testing::Values(
        KindCase{"app",
                 {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                  "supports_multiple_windows", "version", "framework_version"},
                 {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                  "remove_data_store", "set_app_theme", "set_dock_visibility"}},
        KindCase{"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
        KindCase{"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
        KindCase{"menu",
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
                  "text"},
                 {}},
        KindCase{"path",
                 {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"},
                 {}},
        KindCase{"resources", {"close"}, {}},
        KindCase{"tray",
                 {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                  "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                 {}},
        KindCase{
            "webview",
            {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
            {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
             "reparent", "set_webview_auto_resize", "set_webview_background_color",
             "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
             "webview_close", "webview_hide", "webview_show"}},
        KindCase{"window",
                 {"activity_name",
                  "available_monitors",
                  "current_monitor",
                  "cursor_position",
                  "get_all_windows",
                  "inner_position",
                  "inner_size",
                  "internal_toggle_maximize",
                  "is_always_on_top",
                  "is_closable",
                  "is_decorated",
                  "is_enabled",
                  "is_focused",
                  "is_fullscreen",
                  "is_maximizable",
                  "is_maximized",
                  "is_minimizable",
                  "is_minimized",
                  "is_resizable",
                  "is_visible",
                  "monitor_from_point",
                  "outer_position",
                  "outer_size",
                  "primary_monitor",
                  "scale_factor",
                  "scene_identifier",
                  "theme",
                  "title"},
                 {"center",
                  "close",
                  "create",
                  "destroy",
                  "hide",
                  "maximize",
                  "minimize",
                  "request_user_attention",
                  "set_always_on_bottom",
                  "set_always_on_top",
                  "set_background_color",
                  "set_badge_count",
                  "set_badge_label",
                  "set_closable",
                  "set_content_protected",
                  "set_cursor_grab",
                  "set_cursor_icon",
                  "set_cursor_position",
                  "set_cursor_visible",
                  "set_decorations",
                  "set_effects",
                  "set_enabled",
                  "set_focus",
                  "set_focusable",
                  "set_fullscreen",
                  "set_icon",
                  "set_ignore_cursor_events",
                  "set_max_size",
                  "set_maximizable",
                  "set_min_size",
                  "set_minimizable",
                  "set_overlay_icon",
                  "set_position",
                  "set_progress_bar",
                  "set_resizable",
                  "set_shadow",
                  "set_simple_fullscreen",
                  "set_size",
                  "set_size_constraints",
                  "set_skip_taskbar",
                  "set_theme",
                  "set_title",
                  "set_title_bar_style",
                  "set_visible_on_all_workspaces",
                  "show",
                  "start_dragging",
                  "start_resize_dragging",
                  "toggle_maximize",
                  "unmaximize",
                  "unminimize"}},
        KindCase{"global-shortcut",
                 {"is_registered", "register", "unregister"},
                 {"register_all", "unregister_all"}},
        KindCase{"notification",
                 {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                  "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                  "permission_state", "register_action_types", "register_listener", "remove_active",
                  "request_permission", "show"},
                 {}},
        KindCase{"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
        KindCase{"process", {"restart"}, {"exit"}},
        KindCase{"updater", {"check", "download", "download_and_install", "install"}, {}}),
    [](const auto& info) {
      // Generated test names must be identifiers, so "global-shortcut" becomes "global_shortcut".
      std::string name = info.param.kind;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(GrantList, HoldsOnlyGrantsForTheLocalMainWindow) {
  const GrantList& list = grants();
  // There are no app-wide permissions and no deny entries; everything comes from allow grants.
  EXPECT_FALSE(list.app_permissions);
  EXPECT_TRUE(list.denied.empty());
  std::size_t grant_count = 0;
  // Every grant must be for local pages and for the window labelled exactly "main", with no
  // webview labels.
  for (const auto& [key, entries] : list.allowed) {
    for (const auto& grant : entries) {
      ++grant_count;
      EXPECT_EQ(grant.context, ExecutionContext::Local) << key;
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  // There are 118 keys but 119 grants. open_url holds two entries, and each other key has at least
  // one, since front() is read for it below. So the other 117 keys hold exactly one grant each.
  EXPECT_EQ(list.allowed.size(), 118u);
  EXPECT_EQ(grant_count, 119u);

  const auto& open_url = list.allowed.at("plugin:opener|open_url");
  ASSERT_EQ(open_url.size(), 2u);
  // open_url's first grant has no scope, and its second points to command scope 1, which holds the
  // extra url patterns.
  EXPECT_FALSE(open_url[0].scope.has_value());
  EXPECT_EQ(open_url[1].scope, std::optional<std::uint64_t>(1));
  for (const auto& [key, entries] : list.allowed) {
    if (key != "plugin:opener|open_url") {
      // front() assumes each key has at least one grant.
      EXPECT_FALSE(entries.front().scope.has_value()) << key;
    }
  }
}

TEST(GrantList, ScopesHoldTheAddressPatternsInOrder) {
  const GrantList& list = grants();
  ASSERT_EQ(list.command_scopes.size(), 1u);
  const auto& command = list.command_scopes.at(1);
  // Converting to json compares the patterns as an ordered array, so the order listed here is part
  // of what is checked.
  EXPECT_EQ(json(command.allow),
            json::parse(R"([{"url":"x-apple.systempreferences:*"},{"url":"message:*"}])"));
  EXPECT_TRUE(command.deny.empty());
  ASSERT_EQ(list.global_scopes.size(), 1u);
  // The global opener scope supplies the four address patterns that the invocation table accepts:
  // mailto, tel, http and https.
  const auto& opener = list.global_scopes.at("opener");
  EXPECT_EQ(json(opener.allow), json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},)"
                                            R"({"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(GrantList, DenyScopeOverridesAllow) {
  // A fresh list rather than the shared one, so the added deny entry cannot reach other tests.
  GrantList list = build_grant_list();
  list.global_scopes["opener"].deny.push_back(json{{"url", "https://blocked.example/*"}});
  const auto blocked =
      check_invoke(list, "main", true, "plugin:opener|open_url", url("https://blocked.example/x"));
  EXPECT_EQ(blocked.verdict, AclVerdict::Refused);
  EXPECT_EQ(blocked.text, "Not allowed to open url https://blocked.example/x");
  EXPECT_TRUE(
      check_invoke(list, "main", true, "plugin:opener|open_url", url("https://other.example/"))
          .allowed());
}

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '"' << c.pattern << "\" vs \"" << c.text << '"';
}

class WildcardTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WildcardTest, MatchesTheWholeText) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches);
}

// '*' takes any run of characters, the empty one too ("*" matches ""), and '?' takes exactly one
// character. "aéc" matching shows that '?' takes é whole, although UTF-8 spends two bytes on it.
// Brackets take a set, a range or, after '!', its complement. A ']' right after '[' is a member,
// and an unclosed "[ab" is plain text. '.' is literal, and case counts.
INSTANTIATE_TEST_SUITE_P(
    Table, WildcardTest,
    ::testing::Values(MatchCase{"main", "main", true}, MatchCase{"main", "Main", false},
                      MatchCase{"main", "main2", false}, MatchCase{"main", "mai", false},
                      MatchCase{"*", "", true}, MatchCase{"http://*", "http://", true},
                      MatchCase{"http://*", "http:/", false},
                      MatchCase{"http://*", "http://a/b/c?d", true},
                      MatchCase{"http://*", "xhttp://a", false},
                      MatchCase{"a*b*c", "aXXbYYbZc", true}, MatchCase{"a*b*c", "aXXbYY", false},
                      MatchCase{"**", "anything", true}, MatchCase{"a?c", "abc", true},
                      MatchCase{"a?c", "ac", false}, MatchCase{"a?c", "aéc", true},
                      MatchCase{"[abc]x", "bx", true}, MatchCase{"[abc]x", "dx", false},
                      MatchCase{"[a-c]", "b", true}, MatchCase{"[a-c]", "d", false},
                      MatchCase{"[!a-c]", "d", true}, MatchCase{"[!a-c]", "a", false},
                      MatchCase{"[]]", "]", true}, MatchCase{"[ab", "[ab", true},
                      MatchCase{"[ab", "a", false}, MatchCase{"x.y:*", "xzy:1", false}));

}  // namespace
