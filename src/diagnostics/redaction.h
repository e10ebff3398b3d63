// What the diagnostics bundle blanks out of the configuration before it goes
// to support: the bundle is mailed around, so every value that can carry a
// credential leaves as the redaction marker, whatever its depth or shape.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/redaction_marker.h"

namespace velmar::diagnostics {

// Deeper configurations are treated as unparsable: serialising them back
// recurses once per level on the main thread's stack.
inline constexpr int kMaxConfigDepth = 128;

// True when `key` names a credential. It is split into lower-case words at
// '_', '-', blanks, '.' and case changes ("refreshToken" -> refresh, token;
// "APIKey" -> api, key). A word names one when it is token, secret, password,
// passwd, pwd, passphrase, auth, authorization, cookie, credential, bearer,
// pat, dsn, jwt, session, signature, passcode, pin, otp, private, seed,
// mnemonic or sas (or a plural), a "key" not after a word that makes it an
// index ("sort_key", "public_key"), one of these written as one word after a
// credential word ("apikey", "accesstoken", "clientsecret"), or "session id"
// and "connection string" in any writing. A name that counts or switches
// something ("max_tokens", "passwords_enabled") names none; nor does one that
// ends saying what the credential is or where it lives rather than holding
// it: whether it is present, its type or kind, its source, variable, file,
// path, store or backend, its address, name or provider ("api_key_env",
// "api_key_source", "key_storage_backend", "token_backend", "token_url"). Nor
// do "author" or "keyboard".
bool is_secret_key(std::string_view key);

// A URL ("scheme://...") without its user-info and with each query value
// redacted (names kept); a fragment is dropped. A webhook's address (by its
// host, "hooks.slack.com", or a path segment, "/api/webhooks/") keeps only
// its scheme and host: the path is its secret. Other texts: nothing.
std::optional<std::string> redact_url(std::string_view text);

// The configuration as it goes into the bundle. At any depth: the texts under
// a credential name become the marker (numbers, booleans and the shape stay),
// except a shortcut's "key" (below `hotkeys`, `shortcuts`...) and a prompt
// placeholder's "token"; `env` and `headers` lose every value in any shape
// (object, list of pairs, "K=V" or "K: V" texts); a tool-server collection
// (`mcp_servers`, a list or a map, at any depth) loses its text items, and
// `args` below it every item; a value under a webhook's name keeps only the
// scheme and host of its address. In every other text: a URL loses user-info
// and query values; the value of a credential pair ("Password=p", "pwd=p")
// and the word after a credential flag ("--token X", "--api-key=X") or
// "Bearer" go; in a list, the item after a credential flag.
nlohmann::json redact_config(nlohmann::json config);

// `text` parsed as one JSON document in a single pass when it nests at most
// kMaxConfigDepth arrays and objects; nothing when it is deeper or not JSON.
std::optional<nlohmann::json> parse_config_text(std::string_view text);

}  // namespace velmar::diagnostics
