#include "backend/relay.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/text.h"
#include "diagnostics/redaction.h"
#include "platform/os/net.h"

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

std::expected<BackendResponse, std::string> parse_response(std::string_view raw) {
  // Valid text is read in place; only an answer that needs mending is copied.
  std::string mended;
  if (!text::is_valid_utf8(raw)) mended = text::lossy_utf8(raw);
  const std::string_view whole = mended.empty() ? raw : std::string_view(mended);
  const auto separator = whole.find("\r\n\r\n");
  const std::string_view head =
      separator == std::string_view::npos ? whole : whole.substr(0, separator);
  const std::string_view body =
      separator == std::string_view::npos ? std::string_view() : whole.substr(separator + 4);

  std::string_view line = head.substr(0, head.find('\n'));
  if (head.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  const auto pieces = split_white_space(line);
  const auto status = pieces.size() >= 2 ? text::parse_decimal_u16(pieces[1]) : std::nullopt;
  if (!status) return std::unexpected(fmt::format("malformed backend response: {}", head));
  return BackendResponse{*status, std::string(body)};
}

}  // namespace

nlohmann::ordered_json to_json(const BackendResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["body"] = response.body;
  return out;
}

std::expected<BackendResponse, std::string> proxy_backend_request(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits) {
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
  if (!address) return std::unexpected(fmt::format("bad backend address: {}", address.error()));

  auto stream = os::tcp_connect(*address, limits.connect);
  if (!stream) return std::unexpected(fmt::format("backend connect failed: {}", stream.error()));

  auto written = stream->write_all(request, limits.write);
  if (written && separate_body) written = stream->write_all(content, limits.write);
  if (!written) return std::unexpected(fmt::format("backend write failed: {}", written.error()));
  const auto received = stream->read_to_end(limits.read);
  if (!received) return std::unexpected(fmt::format("backend read failed: {}", received.error()));
  stream->close();
  auto response = parse_response(*received);
  // A malformed answer is quoted in the error, which the page shows and logs; a
  // backend or proxy that echoes the request back would put the token there.
  if (!response && !info.token.empty()) {
    std::string& error = response.error();
    for (auto at = error.find(info.token); at != std::string::npos;
         at = error.find(info.token, at + diagnostics::kRedacted.size())) {
      error.replace(at, info.token.size(), diagnostics::kRedacted);
    }
  }
  return response;
}

}  // namespace velmar::backend
