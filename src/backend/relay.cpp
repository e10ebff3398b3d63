#include "backend/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "common/redaction_marker.h"
#include "common/text.h"
#include "platform/os/net.h"
#include "platform/os/socket_diag.h"

namespace velmar::backend {
namespace {

namespace os = platform::os;

// Bodies up to this size share the head's write.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;

// RFC 9110 token characters: anything else could end the request line early.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The method and path go into the request line verbatim; a CR or LF there
// would add headers to the request or smuggle a second one.
std::optional<std::string> check_request_line(std::string_view method, std::string_view path) {
  bool method_ok = !method.empty();
  for (const char c : method) method_ok = method_ok && is_token_char(static_cast<unsigned char>(c));
  if (!method_ok) return "bad backend request: the method is not an HTTP token";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == ' ') {
      return "bad backend request: the path holds a control character or a space";
    }
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The pieces of `line` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size();) {
    const auto [c, length] = text::decode_code_point(line, at);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

// The received answer split at its first blank line; without one the whole
// answer is the head. The separator is ASCII and an ill-formed UTF-8 sequence
// never takes in an ASCII byte, so splitting before mending the text splits
// where mending first would.
struct RawResponse {
  std::string_view head;
  std::string_view body;
};

RawResponse split_response(std::string_view raw) {
  const auto separator = raw.find("\r\n\r\n");
  if (separator == std::string_view::npos) return {raw, {}};
  return {raw.substr(0, separator), raw.substr(separator + 4)};
}

std::expected<std::uint16_t, std::string> parse_status(std::string_view raw_head) {
  std::string mended;
  if (!text::is_valid_utf8(raw_head)) mended = text::lossy_utf8(raw_head);
  const std::string_view head = mended.empty() ? raw_head : std::string_view(mended);
  std::string_view line = head.substr(0, head.find('\n'));
  if (head.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  const auto pieces = split_white_space(line);
  const auto status = pieces.size() >= 2 ? text::parse_decimal_u16(pieces[1]) : std::nullopt;
  if (!status) return std::unexpected(fmt::format("malformed backend response: {}", head));
  return *status;
}

// The token goes only to a socket of this user: once the backend is gone,
// any local user can bind its port (with SO_REUSEADDR, even while the old
// connections linger) and would receive the next request.
std::optional<std::string> refuse_unless_own_listener(const os::TcpStream& stream,
                                                      const os::SocketAddress& address) {
  const auto owner = os::peer_owner_uid(stream);
  if (!owner) {
    return fmt::format("cannot tell who listens on {}: {}", address.to_string(),
                       owner.error().text());
  }
  if (*owner != os::current_uid()) {
    return fmt::format("{} is held by another user (uid {}), not by the backend",
                       address.to_string(), *owner);
  }
  return std::nullopt;
}

// Everything the backend sent until it closed the connection.
std::expected<std::string, std::string> exchange(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits,
    const std::function<void(std::string&)>& on_read = {}) {
  if (auto refused = check_request_line(method, path)) return std::unexpected(*refused);
  const std::string_view content = body.value_or(std::string_view());
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, info.host, info.port, info.token, content.size());
  // A small body goes out with the head in one write; a large one is written
  // from the caller's buffer, never copied.
  const bool separate_body = content.size() > kInlineBodyBytes;
  if (!separate_body) request.append(content);

  const auto address = os::SocketAddress::parse(fmt::format("{}:{}", info.host, info.port));
  if (!address) {
    return std::unexpected(fmt::format("bad backend address: {}", address.error().text()));
  }

  auto stream = os::tcp_connect(*address, limits.connect);
  if (!stream) {
    return std::unexpected(fmt::format("backend connect failed: {}", stream.error().text()));
  }
  if (auto refused = refuse_unless_own_listener(*stream, *address)) {
    return std::unexpected(fmt::format("backend connect failed: {}", *refused));
  }

  auto written = stream->write_all(request, limits.write);
  if (written && separate_body) written = stream->write_all(content, limits.write);
  if (!written) {
    return std::unexpected(fmt::format("backend write failed: {}", written.error().text()));
  }
  auto received = stream->read_to_end(limits.read, on_read);
  if (!received) {
    return std::unexpected(fmt::format("backend read failed: {}", received.error().text()));
  }
  stream->close();
  return std::move(*received);
}

// A malformed answer is quoted in the error, which the page shows and logs; a
// backend or proxy that echoes the request back would put the token there.
std::string redacted(std::string error, const BackendInfo& info) {
  if (!info.token.empty()) {
    for (auto at = error.find(info.token); at != std::string::npos;
         at = error.find(info.token, at + kRedacted.size())) {
      error.replace(at, info.token.size(), kRedacted);
    }
  }
  return error;
}

// How much of the front of `received` decodes the same whatever follows: all
// but a last sequence that may still be incomplete. A byte that is not a
// continuation byte never belongs to the sequence before it, so cutting
// before one changes nothing in how either side decodes.
std::size_t whole_characters(std::string_view received) {
  const std::size_t stop = received.size() < 3 ? 0 : received.size() - 3;
  for (std::size_t at = received.size(); at > stop; --at) {
    const auto c = static_cast<unsigned char>(received[at - 1]);
    if (c < 0x80) return received.size();
    if (c >= 0xC0) return at - 1;
  }
  return received.size();
}

// Relays the request and makes the result from the status and the body as
// received, while the received bytes are still held.
template <class Make>
auto relay(std::string_view method, std::string_view path, std::optional<std::string_view> body,
           const BackendInfo& info, const RelayLimits& limits, Make make)
    -> std::expected<decltype(make(std::uint16_t{}, std::string_view())), std::string> {
  const auto raw = exchange(method, path, body, info, limits);
  if (!raw) return std::unexpected(raw.error());
  const auto [head, raw_body] = split_response(*raw);
  auto status = parse_status(head);
  if (status) return make(*status, raw_body);
  return std::unexpected(redacted(std::move(status.error()), info));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How the body goes into the JSON string.
enum class Form {
  Raw,    // well-formed UTF-8, copied as it is apart from JSON's escapes
  Mend,   // ill-formed UTF-8: each ill-formed sequence becomes U+FFFD
  Ascii,  // every byte from 0x7F up written as \uXXXX: the text stays one byte a character
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool has_zero_byte(std::uint64_t v) {
  return ((v - kOnes) & ~v & kHighs) != 0;
}

// Eight bytes at once: a byte below 0x20, a quote or a backslash (JSON
// escapes them), and what else the form has to look at.
bool needs_look(std::uint64_t word, Form form) {
  const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  if (control || has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\')))
    return true;
  if (form == Form::Raw) return false;
  return (word & kHighs) != 0 || (form == Form::Ascii && has_zero_byte(word ^ (kOnes * 0x7F)));
}

bool is_plain(unsigned char c, Form form) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (form == Form::Raw) return true;
  return c < 0x80 && (form != Form::Ascii || c != 0x7F);
}

// Index of the first byte at or after `at` that is not plain.
std::size_t skip_plain(std::string_view bytes, std::size_t at, Form form) {
  const char* data = bytes.data();
  while (at + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    if (needs_look(word, form)) break;
    at += 8;
  }
  while (at < bytes.size() && is_plain(static_cast<unsigned char>(data[at]), form)) ++at;
  return at;
}

// JSON's short escape of an ASCII byte; nothing for the others.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// Width of an escaped ASCII byte: a short escape or \u00XX.
std::size_t escaped_width(unsigned char c) {
  const auto short_form = short_escape(c);
  return !short_form.empty() ? short_form.size() : 6;
}

struct BodyScan {
  std::size_t raw_size = 0;   // the body's size inside the JSON string, UTF-8 kept
  bool valid = true;          // well-formed UTF-8
  std::size_t multibyte = 0;  // bytes of multi-byte characters, U+FFFD included, in raw_size
  std::size_t bmp = 0;        // characters of two or three bytes (one UTF-16 unit, one \uXXXX)
  std::size_t astral = 0;     // characters of four bytes (two units, two \uXXXX)
  std::size_t del = 0;        // DEL bytes

  std::size_t ascii_size() const { return raw_size - multibyte + 6 * bmp + 12 * astral + 5 * del; }
  std::size_t utf16_units() const { return raw_size - multibyte + bmp + 2 * astral; }
};

// One pass over the body: its UTF-8 checked and the sizes of the forms counted.
BodyScan scan_body(std::string_view body) {
  BodyScan scan;
  std::size_t at = 0;
  while (true) {
    const std::size_t plain_from = at;
    at = skip_plain(body, at, Form::Ascii);
    scan.raw_size += at - plain_from;
    if (at == body.size()) return scan;
    const auto c = static_cast<unsigned char>(body[at]);
    if (c == 0x7F) {
      ++scan.del;
      ++scan.raw_size;
      ++at;
    } else if (c < 0x80) {
      scan.raw_size += escaped_width(c);
      ++at;
    } else {
      std::size_t invalid = 0;
      std::size_t length = text::utf8_sequence_length(body, at, invalid);
      if (length == 0) {
        scan.valid = false;
        at += invalid;
        length = kReplacement.size();
      } else {
        at += length;
      }
      scan.raw_size += length;
      scan.multibyte += length;
      ++(length == 4 ? scan.astral : scan.bmp);
    }
  }
}

constexpr std::string_view kHex = "0123456789abcdef";

char* write_unit(char* out, std::uint32_t unit) {
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHex[(unit >> shift) & 0xF];
  return out;
}

char* write_escape(char* out, unsigned char c) {
  const auto short_form = short_escape(c);
  if (!short_form.empty()) return std::ranges::copy(short_form, out).out;
  return write_unit(out, c);
}

char* write_character(char* out, std::string_view utf8, Form form) {
  if (form != Form::Ascii) return std::ranges::copy(utf8, out).out;
  const char32_t c = text::decode_code_point(utf8, 0).first;
  if (c < 0x10000) return write_unit(out, c);
  const char32_t v = c - 0x10000;
  return write_unit(write_unit(out, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
}

// Writes the body as the inside of a JSON string. Well-formed text kept as
// UTF-8 goes through without a second look at its characters.
char* write_body(char* out, std::string_view body, Form form) {
  std::size_t at = 0;
  while (true) {
    const std::size_t plain_from = at;
    at = skip_plain(body, at, form);
    out = std::ranges::copy(body.substr(plain_from, at - plain_from), out).out;
    if (at == body.size()) return out;
    const auto c = static_cast<unsigned char>(body[at]);
    if (c < 0x80) {
      out = write_escape(out, c);
      ++at;
      continue;
    }
    std::size_t invalid = 0;
    const std::size_t length = text::utf8_sequence_length(body, at, invalid);
    if (length != 0) {
      out = write_character(out, body.substr(at, length), form);
      at += length;
    } else {
      out = write_character(out, kReplacement, form);
      at += invalid;
    }
  }
}

}  // namespace

nlohmann::ordered_json to_json(const BackendResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["body"] = response.body;
  return out;
}

std::string answer_json(std::uint16_t status, std::string_view raw_body) {
  const BodyScan scan = scan_body(raw_body);
  const std::string head = fmt::format(R"({{"status":{},"body":")", status);
  constexpr std::string_view kTail = R"("})";
  // WebKit holds a text with any character past U+00FF in two bytes a
  // character, and copies it on its way to the page more than once; written
  // all in ASCII instead it stays one byte a character. Mostly ASCII text is
  // escaped, text mostly of other scripts kept as UTF-8, whichever WebKit
  // holds smaller. The page's JSON.parse gives the same string either way.
  const std::size_t frame = head.size() + kTail.size();
  const bool ascii =
      scan.bmp + scan.astral > 0 && frame + scan.ascii_size() <= 2 * (frame + scan.utf16_units());
  const Form form = ascii ? Form::Ascii : scan.valid ? Form::Raw : Form::Mend;
  // The size is passed in, not taken from the operation's argument: some
  // standard libraries hand the operation a rounded-up capacity there.
  const std::size_t size = frame + (ascii ? scan.ascii_size() : scan.raw_size);
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* end = std::ranges::copy(head, data).out;
    end = write_body(end, raw_body, form);
    end = std::ranges::copy(kTail, end).out;
    assert(end == data + size);
    return size;
  });
  return out;
}

std::expected<BackendResponse, std::string> proxy_backend_request(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits) {
  return relay(method, path, body, info, limits, [](std::uint16_t status, std::string_view raw) {
    return BackendResponse{status,
                           text::is_valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw)};
  });
}

std::expected<std::string, std::string> proxy_backend_request_json(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits) {
  return relay(method, path, body, info, limits, answer_json);
}

void PieceCutter::take(std::string& received) {
  if (received.size() >= piece_bytes_) give(received, whole_characters(received));
}

void PieceCutter::finish(std::string& received) {
  if (!received.empty()) give(received, received.size());
}

void PieceCutter::give(std::string& received, std::size_t cut) {
  const std::string_view text(received.data(), cut);
  if (text::is_valid_utf8(text)) {
    pieces_.piece(text);
  } else {
    pieces_.piece(text::lossy_utf8(text));
  }
  received.erase(0, cut);
}

std::expected<std::optional<std::string>, std::string> proxy_backend_request_for_page(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, std::size_t large_from, BodyPieces& pieces,
    const RelayLimits& limits) {
  std::size_t searched = 0;  // where the search for the head's end goes on
  bool streaming = false;
  PieceCutter cutter(pieces);
  const auto on_read = [&](std::string& received) {
    if (!streaming) {
      const auto separator = received.find("\r\n\r\n", searched);
      if (separator == std::string::npos) {
        searched = received.size() < 3 ? 0 : received.size() - 3;
        return;
      }
      searched = separator;
      const std::size_t body_start = separator + 4;
      if (received.size() - body_start < large_from) return;
      const auto status = parse_status(std::string_view(received).substr(0, separator));
      // A malformed head is answered once the backend has closed, as always.
      if (!status) return;
      streaming = true;
      pieces.begin(*status);
      received.erase(0, body_start);
    }
    cutter.take(received);
  };
  auto raw = exchange(method, path, body, info, limits, on_read);
  if (!raw) return std::unexpected(raw.error());
  if (streaming) {
    cutter.finish(*raw);
    return std::nullopt;
  }
  const auto [head, raw_body] = split_response(*raw);
  auto status = parse_status(head);
  if (status) return answer_json(*status, raw_body);
  return std::unexpected(redacted(std::move(status.error()), info));
}

}  // namespace velmar::backend
