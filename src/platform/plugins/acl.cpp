/*
 * Decides whether one invocation from the page may run, and matches the wildcard patterns that
 * grants use. Shell commands, named without the plugin prefix, pass only for the local page. A
 * plugin operation is refused when a deny grant applies to the window, and otherwise needs an
 * applicable allow grant and a place in the supported list. An opener URL must then match an allow
 * pattern and no deny pattern of the relevant scopes. Patterns are compiled into tokens over code
 * points and matched by backing up to the last star.
 */
#include "platform/plugins/acl.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "common/text.h"

namespace velmar::platform {
namespace {

using app_config::ExecutionContext;
using app_config::Grant;
using app_config::GrantList;
using app_config::Scope;

constexpr std::string_view kPluginPrefix = "plugin:";

// The granted operations that the page actually calls and this shell
// implements; every other granted one is answered as not supported.
constexpr std::array<std::string_view, 11> kSupported = {
    "plugin:app|version",
    "plugin:event|listen",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister",
    "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission",
    "plugin:notification|notify",
    "plugin:opener|open_url",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
};

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// Compares code points, after ill-formed UTF-8 is replaced, so `?` stands for one character: "?"
// matches "é", though it is two bytes.
std::u32string code_points(std::string_view bytes) {
  const std::string valid = text::lossy_utf8(bytes);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto [value, length] = text::decode_code_point(valid, i);
    out.push_back(value);
    i += length;
  }
  return out;
}

// One compiled pattern element. Set ranges are inclusive, a single member being stored as a range
// from itself to itself; AnyRun matches no character on its own, because wildcard_match handles
// stars itself.
struct Token {
  enum class Kind { Literal, AnyOne, AnyRun, Set } kind = Kind::Literal;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  // "[!a-c]" refuses 'b' and accepts 'x': a hit in any range gives !negated, and no hit gives
  // negated.
  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::Literal:
        return c == literal;
      case Kind::AnyOne:
        return true;
      case Kind::AnyRun:
        return false;
      case Kind::Set:
        for (const auto& [low, high] : ranges) {
          if (c >= low && c <= high) return !negated;
        }
        return negated;
    }
    return false;
  }
};

// "a*?[x-z]" becomes Literal a, AnyRun, AnyOne and Set{x..z}; a backslash is an ordinary
// character.
std::vector<Token> tokenize(const std::u32string& pattern) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    if (c == U'*') {
      // Consecutive stars mean the same as one.
      if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun) {
        tokens.push_back({Token::Kind::AnyRun});
      }
    } else if (c == U'?') {
      tokens.push_back({Token::Kind::AnyOne});
    } else if (c == U'[') {
      Token set{Token::Kind::Set};
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == U'!') {
        set.negated = true;
        ++j;
      }
      // Members start after any `!`, so "[]]" and "[!]]" both hold a `]`.
      const std::size_t first = j;
      bool closed = false;
      while (j < pattern.size()) {
        // A "]" right after the opening is a member, not the end.
        if (pattern[j] == U']' && j > first) {
          closed = true;
          break;
        }
        // A `-` makes a range only when no `]` follows it: "[a-]" holds 'a' and '-' as two
        // members.
        if (j + 2 < pattern.size() && pattern[j + 1] == U'-' && pattern[j + 2] != U']') {
          set.ranges.emplace_back(pattern[j], pattern[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(pattern[j], pattern[j]);
          ++j;
        }
      }
      // When unclosed, only the `[` becomes a literal and the scan resumes right after it, so its
      // would-be members are read again as ordinary pattern characters.
      if (closed) {
        tokens.push_back(std::move(set));
        i = j;
      } else {
        // An unclosed "[" stands for itself.
        tokens.push_back({Token::Kind::Literal, c});
      }
    } else {
      tokens.push_back({Token::Kind::Literal, c});
    }
  }
  return tokens;
}

// The grant's context must match the page's, local or not, and one of its window or webview
// patterns must match the label; a grant with neither list never applies.
bool window_applies(const Grant& grant, std::string_view window_label, bool local_page) {
  const bool context_ok = (grant.context == ExecutionContext::Local) == local_page;
  if (!context_ok) return false;
  for (const auto& pattern : grant.windows) {
    if (wildcard_match(pattern, window_label)) return true;
  }
  // Each window of this shell has one webview, labelled like the window.
  for (const auto& pattern : grant.webviews) {
    if (wildcard_match(pattern, window_label)) return true;
  }
  return false;
}

// Returns pointers into `table`, valid only while it is unchanged; a key with no entry gives none.
std::vector<const Grant*> applicable(const std::map<std::string, std::vector<Grant>>& table,
                                     std::string_view key, std::string_view window_label,
                                     bool local_page) {
  std::vector<const Grant*> found;
  const auto entry = table.find(std::string(key));
  if (entry == table.end()) return found;
  for (const auto& grant : entry->second) {
    if (window_applies(grant, window_label, local_page)) found.push_back(&grant);
  }
  return found;
}

bool any_url_matches(const std::vector<nlohmann::json>& values, std::string_view url) {
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const auto pattern = value.find("url");
    if (pattern == value.end() || !pattern->is_string()) continue;
    if (wildcard_match(pattern->get<std::string>(), url)) return true;
  }
  return false;
}

AclDecision refuse(std::string text) {
  return {AclVerdict::Refused, std::move(text)};
}

// "with", when given and not null, must be text and only enters the refusal. Scopes come from the
// applicable grants' named scopes that exist, plus the global "opener" scope; with no scope at
// all, nothing is allowed.
AclDecision check_open_url(const GrantList& grants, const std::vector<const Grant*>& applied,
                           std::string_view key, const nlohmann::json& args) {
  const auto url = args.is_object() ? args.find("url") : args.end();
  if (!args.is_object() || url == args.end() || !url->is_string()) {
    return refuse(fmt::format("invalid argument url of command {}: expected text", key));
  }
  std::string with;
  const auto program = args.find("with");
  if (program != args.end() && !program->is_null()) {
    if (!program->is_string()) {
      return refuse(fmt::format("invalid argument with of command {}: expected text", key));
    }
    with = fmt::format(" with {}", program->get<std::string>());
  }
  const std::string address = url->get<std::string>();

  std::vector<const Scope*> scopes;
  for (const Grant* grant : applied) {
    if (!grant->scope) continue;
    const auto scope = grants.command_scopes.find(*grant->scope);
    if (scope != grants.command_scopes.end()) scopes.push_back(&scope->second);
  }
  if (const auto global = grants.global_scopes.find("opener");
      global != grants.global_scopes.end()) {
    scopes.push_back(&global->second);
  }
  bool allowed = false;
  bool denied = false;
  for (const Scope* scope : scopes) {
    allowed = allowed || any_url_matches(scope->allow, address);
    denied = denied || any_url_matches(scope->deny, address);
  }
  if (denied) allowed = false;
  if (!allowed) return refuse(fmt::format("Not allowed to open url {}{}", address, with));
  return {};
}

}  // namespace

// Example: "a*c" against "abcc". 'a' matches, and the star is noted at subject 1. 'b' fails, so
// the star takes it. The first 'c' matches but leaves text with no tokens left, so the star takes
// that 'c' too. The last 'c' then matches, ending with every token used.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  const std::vector<Token> tokens = tokenize(code_points(pattern));
  const std::u32string subject = code_points(text);
  // Greedy matching that backs up to the last star: linear in practice.
  std::size_t t = 0, s = 0;
  std::size_t star = std::u32string::npos, star_subject = 0;
  while (s < subject.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) {
      star = t++;
      star_subject = s;
    } else if (t < tokens.size() && tokens[t].matches(subject[s])) {
      ++t;
      ++s;
    } else if (star != std::u32string::npos) {
      t = star + 1;
      s = ++star_subject;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) ++t;
  // Trailing stars match nothing: an empty text matches "" and "*", but not "?".
  return t == tokens.size();
}

// Deny grants are checked first and win over any allow. The supported list is checked only after a
// grant is found, so an ungranted unsupported operation is answered as not allowed.
AclDecision check_invoke(const GrantList& grants, std::string_view window_label, bool local_page,
                         std::string_view key, const nlohmann::json& args) {
  const std::string not_allowed = fmt::format("Command {} not allowed by ACL", key);
  if (!key.starts_with(kPluginPrefix)) {
    // The shell's own commands hold the backend's token and the user's files:
    // only the app's own page may reach them.
    if (!local_page) return refuse(not_allowed);
    return {};
  }
  if (!applicable(grants.denied, key, window_label, local_page).empty()) return refuse(not_allowed);
  const auto applied = applicable(grants.allowed, key, window_label, local_page);
  if (applied.empty()) return refuse(not_allowed);

  bool supported = false;
  for (const auto name : kSupported) supported = supported || name == key;
  if (!supported) return {AclVerdict::NotSupported, fmt::format("Command {} not supported", key)};

  // Every other supported operation runs with whatever arguments it carries.
  if (key == kOpenUrl) return check_open_url(grants, applied, key, args);
  return {};
}

}  // namespace velmar::platform
