// What the diagnostics bundle blanks out of the configuration before it goes
// to support: the bundle is mailed around, so every value that can carry a
// credential leaves as the redaction marker, whatever its depth or shape.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::diagnostics {

inline constexpr std::string_view kRedacted = "[redacted]";
// Deeper configurations are treated as unparsable: serialising them back
// recurses once per level on the main thread's stack.
inline constexpr int kMaxConfigDepth = 128;

// True when `key`, split into words at '_', '-', blanks, '.' and case changes
// ("refreshToken" -> refresh, token; "APIKey" -> api, key), holds a secret word:
// key, token, secret, password, passwd, authorization, cookie, credential,
// bearer (or its plural). "author" and "keyboard" hold none.
bool is_secret_key(std::string_view key);

// A URL ("scheme://...") without its user-info and with each query value
// redacted (names kept); a fragment is dropped. Other texts: nothing.
std::optional<std::string> redact_url(std::string_view text);

// The configuration as it goes into the bundle. At any depth: a value under a
// secret key becomes the marker; `env` and `headers` lose their values in any
// shape (object, list of pairs, "K=V" or "K: V" texts); URLs lose user-info
// and query values. The MCP servers' `args` are redacted element by element.
nlohmann::json redact_config(nlohmann::json config);

// `text` parsed as one JSON document in a single pass when it nests at most
// kMaxConfigDepth arrays and objects; nothing when it is deeper or not JSON.
std::optional<nlohmann::json> parse_config_text(std::string_view text);

}  // namespace velmar::diagnostics
