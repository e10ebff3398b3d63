#include "diagnostics/redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace velmar::diagnostics {
namespace {

using nlohmann::json;

// Words that name a credential wherever they stand (their plural too): the
// secret itself, a signed or one-time proof, what unlocks or restores a key.
constexpr std::array<std::string_view, 25> kSecretWords = {
    "token",   "secret",     "password",      "passwd",   "pwd", "passphrase", "auth",
    "cookie",  "credential", "authorization", "bearer",   "pat", "dsn",        "jwt",
    "session", "sessionid",  "signature",     "passcode", "pin", "otp",        "totp",
    "private", "seed",       "mnemonic",      "sas"};

// Two words that name one credential together ("connection_string"), also
// where the second alone would only say what a credential is ("session_id").
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSecretPairs = {{
    {"session", "id"},
    {"connection", "string"},
    {"conn", "str"},
}};
constexpr std::array<std::string_view, 2> kSecretJoined = {"connectionstring", "connstr"};

// Endings that make one word a credential when written without separators
// ("apikey", "clientsecret"), with the words that may stand before them.
// "token" and "key" need a credential word in front: "maxtokens" and "monkey"
// are none.
constexpr std::array<std::string_view, 5> kLooseEndings = {"secret", "password", "passwd",
                                                           "passphrase", "credential"};
constexpr std::array<std::string_view, 2> kQualifiedEndings = {"token", "key"};
constexpr std::array<std::string_view, 22> kCredentialQualifiers = {
    "api",    "access",  "refresh", "auth",    "client",  "secret",       "private", "session",
    "bearer", "app",     "master",  "signing", "service", "subscription", "webhook", "id",
    "oauth",  "account", "user",    "admin",   "license", "encryption"};

// A "key" after one of these is a name or an index, not a credential.
constexpr std::array<std::string_view, 27> kPlainKeyQualifiers = {
    "sort",        "record",    "partition", "public",   "cache",       "hot",   "lookup",
    "index",       "group",     "unique",    "shortcut", "order",       "row",   "dedup",
    "idempotency", "composite", "map",       "routing",  "translation", "label", "object",
    "foreign",     "hash",      "range",     "join",     "i18n",        "menu"};

// A name holding one of these counts or switches something about a credential
// ("max_tokens", "token_budget", "passwords_enabled") and holds none.
constexpr std::array<std::string_view, 14> kQuantityWords = {
    "max",    "min",    "num",  "count", "total",  "limit",   "limits",
    "budget", "length", "size", "ttl",   "expiry", "expires", "lifetime"};
// A name ending in one of these says something about a credential rather
// than holding it: whether it is there or on, its kind, where it lives (a
// variable, a file, a store), how it is kept, its address, who it is for.
constexpr std::array<std::string_view, 30> kDescriptorEndings = {
    "enabled", "disabled", "enable",  "consent", "required", "mode",  "type",    "kind",
    "policy",  "id",       "allowed", "present", "source",   "env",   "backend", "storage",
    "store",   "file",     "path",    "dir",     "location", "url",   "uri",     "endpoint",
    "host",    "address",  "name",    "format",  "provider", "tenant"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}

// `key` in lower-case words, split at '_', '-', blanks, '.' and case changes
// ("refreshToken" -> refresh, token; "APIKey" -> api, key).
std::vector<std::string> split_words(std::string_view key) {
  std::vector<std::string> words;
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
        boundary = is_lower(prev) || (is_upper(prev) && i + 1 < key.size() && is_lower(key[i + 1]));
      }
    }
    if (!boundary) continue;
    if (i > start) words.push_back(text::ascii_lower(key.substr(start, i - start)));
    start = next;
  }
  return words;
}

std::string_view singular(std::string_view word) {
  if (word.size() > 1 && word.back() == 's') word.remove_suffix(1);
  return word;
}

// One credential written as one word: "apikey", "accesstoken", "dbpassword".
bool is_compound_secret(std::string_view word) {
  for (const std::string_view ending : kLooseEndings) {
    if (word.size() > ending.size() + 1 && word.ends_with(ending)) return true;
  }
  for (const std::string_view ending : kQualifiedEndings) {
    if (word.size() > ending.size() && word.ends_with(ending) &&
        one_of(kCredentialQualifiers, word.substr(0, word.size() - ending.size()))) {
      return true;
    }
  }
  return false;
}

bool is_secret_pair(std::string_view before, std::string_view word) {
  const std::string_view base = singular(word);
  return std::any_of(kSecretPairs.begin(), kSecretPairs.end(),
                     [&](const auto& pair) { return pair.first == before && pair.second == base; });
}

bool is_secret_word(std::string_view word, std::string_view before) {
  const std::string_view base = singular(word);
  if (base == "key") return !one_of(kPlainKeyQualifiers, before);
  if (one_of(kSecretWords, base) || one_of(kSecretWords, word)) return true;
  if (one_of(kSecretJoined, base) || is_secret_pair(before, word)) return true;
  return is_compound_secret(word) || is_compound_secret(base);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The end of the value that starts at `at`: the first of `stops`, where a
// quoted or braced part holds none (its closing mark ends the quoting only).
std::size_t value_end(std::string_view text, std::size_t at, std::string_view stops) {
  if (at >= text.size()) return at;
  std::size_t from = at;
  const char open = text[at];
  if (open == '"' || open == '\'' || open == '{') {
    const char close = open == '{' ? '}' : open;
    const auto end = text.find(close, at + 1);
    if (end == std::string_view::npos) return text.size();
    from = end + 1;
  }
  const auto end = text.find_first_of(stops, from);
  return end == std::string_view::npos ? text.size() : end;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

std::string blank_spans(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  std::string out;
  std::size_t at = 0;
  for (const Span span : merged) {
    out.append(text.substr(at, span.begin - at));
    out.append(kRedacted);
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// "--token X", "--api-key 'X'", "Bearer X": the value after a credential
// flag, up to the first of `stops`.
void flag_values(std::string_view text, std::string_view stops, std::vector<Span>& spans) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t word_start = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    const std::string_view word = text.substr(word_start, at - word_start);
    // "--token=X" is a pair (pair_values), its next word is not its value.
    const bool secret_flag =
        word.starts_with("--") && word.find('=') == std::string_view::npos && is_secret_key(word);
    if (!secret_flag && text::ascii_lower(word) != "bearer") continue;
    std::size_t value = at;
    while (value < text.size() && is_blank(text[value])) ++value;
    if (value == text.size()) break;
    const std::size_t end = value_end(text, value, stops);
    spans.push_back({value, end});
    at = end;
  }
}

// "Password=p", "pwd = p", "--token=X", "AccountKey=k": the value of a
// credential pair, up to the first of `stops`.
void pair_values(std::string_view text, std::string_view stops, std::vector<Span>& spans) {
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t name_end = eq;
    while (name_end > 0 && text[name_end - 1] == ' ') --name_end;
    std::size_t name_start = name_end;
    while (name_start > 0 && is_name_char(text[name_start - 1])) --name_start;
    if (name_start == name_end) continue;
    if (!is_secret_key(text.substr(name_start, name_end - name_start))) continue;
    std::size_t value = eq + 1;
    while (value < text.size() && text[value] == ' ') ++value;
    const std::size_t end = value_end(text, value, stops);
    spans.push_back({eq + 1, std::max(end, eq + 1)});
  }
}

// An address that is a webhook by its host ("hooks.slack.com",
// "x.webhook.office.com") or its path ("/api/webhooks/...", "/hooks/...").
bool is_webhook_address(std::string_view authority, std::string_view path) {
  const auto labels = text::ascii_lower(authority);
  std::size_t at = 0;
  while (at <= labels.size()) {
    auto end = labels.find_first_of(".:", at);
    if (end == std::string::npos) end = labels.size();
    const std::string_view label(labels.data() + at, end - at);
    if (label == "hooks" || label.starts_with("webhook")) return true;
    if (end == labels.size() || labels[end] == ':') break;
    at = end + 1;
  }
  const auto segments = text::ascii_lower(path);
  for (std::size_t from = 0; from < segments.size();) {
    auto end = segments.find('/', from);
    if (end == std::string::npos) end = segments.size();
    const std::string_view segment(segments.data() + from, end - from);
    if (segment == "hooks" || segment == "hook" || segment.starts_with("webhook")) return true;
    from = end + 1;
  }
  return false;
}

// A URL without its user-info and query values; `webhook` (or an address
// that says it is one) loses its path too, which is then the secret.
std::optional<std::string> redact_address(std::string_view text, bool webhook) {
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
  const std::string_view path = rest.substr(0, query);
  if ((webhook || is_webhook_address(authority, path)) && path.size() > 1) {
    out += '/';
    out += kRedacted;
  } else {
    out += path;
  }
  if (query == std::string_view::npos) return out;
  char separator = '?';
  for (const auto& param : text::query_params(rest.substr(query + 1))) {
    out += separator;
    separator = '&';
    if (!param.whole.empty()) {
      out += param.name;
      out += '=';
      out += kRedacted;
    }
  }
  return out;
}

// A text with its credentials blanked: a URL's user-info and query values,
// the values of credential flags and pairs. Nothing when nothing changes.
std::optional<std::string> redact_text(std::string_view text, bool webhook) {
  std::optional<std::string> url = redact_address(text, webhook);
  const std::string_view current = url ? std::string_view(*url) : text;
  // Connection strings that separate their pairs with ';' may hold blanks in
  // a value; other texts end a value at a blank. Flags and pairs end theirs
  // alike, so that what one blanks the other cannot reach past.
  const std::string_view stops =
      current.find(';') != std::string_view::npos ? ";&" : ";& \t\n\r\f\v";
  std::vector<Span> spans;
  flag_values(current, stops, spans);
  pair_values(current, stops, spans);
  if (spans.empty()) return url;
  return blank_spans(current, std::move(spans));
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

// `env` and `headers` in every shape a configuration writes them: every value
// goes, whatever its type; the names stay.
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

// A tool server's command line: every argument goes.
json redact_args(const json& value) {
  if (!value.is_array()) return kRedacted;
  json out = json::array();
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(kRedacted);
  return out;
}

// A name that ends saying what a credential is or where it lives ("client_id",
// "api_key_env", "token_backend") rather than holding one.
bool says_about(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string_view before =
      words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  return one_of(kDescriptorEndings, words.back()) && !is_secret_pair(before, words.back());
}

// The keys under which tool servers are configured, as a list or as a map
// from name to server, possibly wrapped ("mcp": {"servers": ...}).
bool is_server_collection(std::string_view name) {
  std::string joined;
  for (const auto& word : split_words(name)) joined += word;
  return joined == "mcpservers" || joined == "mcp" || joined == "toolservers" ||
         joined == "mcpserver";
}

// The keyboard shortcuts, where a "key" is a key of the keyboard.
bool is_shortcut_collection(std::string_view name) {
  std::string joined;
  for (const auto& word : split_words(name)) joined += word;
  return joined == "hotkeys" || joined == "hotkey" || joined == "shortcuts" ||
         joined == "shortcut" || joined == "keybindings" || joined == "keymap" ||
         joined == "accelerators" || joined == "chords";
}

// A name that says a webhook: its address holds the secret in its path.
bool names_webhook(std::string_view name) {
  const auto words = split_words(name);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return singular(word) == "webhook"; });
}

// Where a value sits, as far as the meaning of the names below depends on it.
struct Place {
  bool servers = false;       // below a tool-server collection
  bool shortcuts = false;     // below the keyboard shortcuts
  bool placeholders = false;  // below a prompt's placeholders: a "token" is the template's
  bool webhooks = false;      // below a webhook's name
};

// A name that holds a secret elsewhere but says what it is here.
bool is_plain_here(std::string_view name, const Place& place) {
  const std::string word = text::ascii_lower(name);
  return (place.shortcuts && singular(word) == "key") ||
         (place.placeholders && singular(word) == "token");
}

void redact_value(json& value, const Place& place);
void redact_member(std::string_view name, json& field, const Place& place);

// Every text below a credential's name becomes the marker; numbers, booleans,
// null and the shape stay. A member that says what the credential is or where
// it lives ("client_id", "source") is read as anywhere else.
void blank_secret(json& value, const Place& place) {
  if (value.is_string()) {
    value = kRedacted;
  } else if (value.is_array()) {
    for (auto& item : value) blank_secret(item, place);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (says_about(split_words(name))) {
        redact_member(name, member, place);
      } else {
        blank_secret(member, place);
      }
    }
  }
}

// A tool server written as one text ("npx srv --token X", an address) may
// carry anything: it goes whole. Numbers and other items stay.
void blank_text_items(json& collection) {
  if (!collection.is_array()) return;
  for (auto& item : collection) {
    if (item.is_string()) item = kRedacted;
  }
}

void redact_member(std::string_view name, json& field, const Place& place) {
  if (is_secret_key(name) && !is_plain_here(name, place)) {
    blank_secret(field, place);
  } else if (name == "env" || name == "headers") {
    field = redact_pairs(field);
  } else if (place.servers && name == "args") {
    field = redact_args(field);
  } else if (names_webhook(name) && field.is_string() &&
             !redact_url(field.get_ref<const std::string&>())) {
    field = kRedacted;  // not an address: the secret itself, or a part of it
  } else {
    const bool servers = is_server_collection(name);
    if (servers || (place.servers && name == "servers")) blank_text_items(field);
    Place inner = place;
    inner.servers = place.servers || servers;
    inner.shortcuts = place.shortcuts || is_shortcut_collection(name);
    inner.placeholders = place.placeholders || text::ascii_lower(name) == "placeholders";
    inner.webhooks = place.webhooks || names_webhook(name);
    redact_value(field, inner);
  }
}

void redact_object(json& object, const Place& place) {
  for (auto& [name, field] : object.items()) redact_member(name, field, place);
}

void redact_value(json& value, const Place& place) {
  if (value.is_object()) {
    redact_object(value, place);
  } else if (value.is_array()) {
    // ["--token", "X"]: a flag and its value as two items. A flag item is one
    // word without '=' ("--token=X" is a pair of its own).
    bool after_flag = false;
    for (auto& item : value) {
      const bool flag =
          item.is_string() && item.get_ref<const std::string&>().starts_with("--") &&
          item.get_ref<const std::string&>().find_first_of("= \t\n\r\f\v") == std::string::npos &&
          is_secret_key(item.get_ref<const std::string&>());
      if (after_flag && item.is_string()) {
        item = kRedacted;
      } else {
        redact_value(item, place);
      }
      after_flag = flag;
    }
  } else if (value.is_string()) {
    if (auto redacted = redact_text(value.get_ref<const std::string&>(), place.webhooks)) {
      value = std::move(*redacted);
    }
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const auto words = split_words(key);
  if (words.empty()) return false;
  for (const auto& word : words) {
    if (one_of(kQuantityWords, word)) return false;
  }
  if (says_about(words)) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_secret_word(words[i], i > 0 ? std::string_view(words[i - 1]) : std::string_view()))
      return true;
  }
  return false;
}

std::optional<std::string> redact_url(std::string_view text) {
  return redact_address(text, false);
}

json redact_config(json config) {
  redact_value(config, Place{});
  return config;
}

std::optional<json> parse_config_text(std::string_view text) {
  if (!text::json_nesting_within(text, kMaxConfigDepth)) return std::nullopt;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace velmar::diagnostics
