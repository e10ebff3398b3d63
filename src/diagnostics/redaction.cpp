#include "diagnostics/redaction.h"

#include <array>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace velmar::diagnostics {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> kSecretWords = {
    "key",    "token",  "secret",     "password",     "passwd",
    "cookie", "bearer", "credential", "authorization"};

bool is_secret_word(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  for (const std::string_view secret : kSecretWords) {
    if (lower == secret) return true;
    if (lower.size() == secret.size() + 1 && lower.starts_with(secret) && lower.back() == 's') {
      return true;
    }
  }
  return false;
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}

// One entry of an `env` or `headers` list given as text: "NAME=value" and
// "Name: value" keep their name, anything else goes whole.
std::string redact_pair_text(std::string_view line) {
  const auto cut = line.find_first_of("=:");
  if (cut == std::string_view::npos || cut == 0) return std::string(kRedacted);
  std::string out(line.substr(0, cut + 1));
  if (line[cut] == ':' && cut + 1 < line.size() && line[cut + 1] == ' ') out += ' ';
  out += kRedacted;
  return out;
}

std::string redact_pairs_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty()) out += redact_pair_text(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// `env` and `headers` in every shape a configuration writes them.
json redact_pairs(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, _] : value.items()) out[name] = kRedacted;
    return out;
  }
  if (value.is_string()) return redact_pairs_text(value.get_ref<const std::string&>());
  if (!value.is_array()) return kRedacted;
  json out = json::array();
  for (const auto& item : value) {
    if (item.is_string()) {
      out.push_back(redact_pair_text(item.get_ref<const std::string&>()));
    } else if (item.is_array()) {
      // ["NAME", "value"]: the name stays, the rest goes.
      json pair = json::array();
      for (std::size_t i = 0; i < item.size(); ++i) {
        pair.push_back(i == 0 && item[i].is_string() ? item[i] : json(kRedacted));
      }
      out.push_back(std::move(pair));
    } else if (item.is_object()) {
      // {"name": "NAME", "value": "..."}: only the name stays.
      json entry = json::object();
      for (const auto& [name, field] : item.items()) {
        entry[name] = name == "name" && field.is_string() ? field : json(kRedacted);
      }
      out.push_back(std::move(entry));
    } else {
      out.push_back(kRedacted);
    }
  }
  return out;
}

json redact_args(const json& value) {
  if (!value.is_array()) return kRedacted;
  json out = json::array();
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(kRedacted);
  return out;
}

void redact_value(json& value);

void redact_server(json& server) {
  if (!server.is_object()) return;
  const auto args = server.find("args");
  if (args != server.end()) *args = redact_args(*args);
}

void redact_object(json& object) {
  for (auto& [name, field] : object.items()) {
    if (is_secret_key(name)) {
      field = kRedacted;
    } else if (name == "env" || name == "headers") {
      field = redact_pairs(field);
    } else {
      if (name == "mcp_servers") {
        // A list of servers or a map from server name to server.
        if (field.is_array() || field.is_object()) {
          for (auto& server : field) redact_server(server);
        }
      }
      redact_value(field);
    }
  }
}

void redact_value(json& value) {
  if (value.is_object()) {
    redact_object(value);
  } else if (value.is_array()) {
    for (auto& item : value) redact_value(item);
  } else if (value.is_string()) {
    if (auto url = redact_url(value.get_ref<const std::string&>())) value = std::move(*url);
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    bool boundary = i == key.size();
    std::size_t next = i;
    if (!boundary) {
      const char c = key[i];
      if (c == '_' || c == '-' || c == ' ' || c == '.') {
        boundary = true;
        next = i + 1;
      } else if (i > start && is_upper(c)) {
        const char prev = key[i - 1];
        // "refreshToken" splits before T; "APIKey" before K (the last capital
        // of a run that a lower-case letter follows).
        boundary = is_lower(prev) || (is_upper(prev) && i + 1 < key.size() && is_lower(key[i + 1]));
      }
    }
    if (!boundary) continue;
    if (i > start && is_secret_word(key.substr(start, i - start))) return true;
    start = next;
  }
  return false;
}

std::optional<std::string> redact_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(text.substr(0, authority_start));
  out += authority;
  std::string_view rest = text.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  const auto query = rest.find('?');
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  out += '?';
  std::string_view params = rest.substr(query + 1);
  bool first = true;
  while (true) {
    const auto amp = params.find('&');
    const auto param = params.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (!param.empty()) {
      out += param.substr(0, param.find('='));
      out += '=';
      out += kRedacted;
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out;
}

json redact_config(json config) {
  redact_value(config);
  return config;
}

std::optional<json> parse_config_text(std::string_view text) {
  if (!text::json_nesting_within(text, kMaxConfigDepth)) return std::nullopt;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace velmar::diagnostics
