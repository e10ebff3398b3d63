// The backend request relay against a raw TCP fixture server on loopback.
#include "backend/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "fixture_server.h"
#include "platform/os/net.h"

namespace {

using namespace std::chrono_literals;
using velmar::backend::BackendInfo;
using velmar::backend::BackendResponse;
using velmar::backend::proxy_backend_request;
using velmar::backend::RelayLimits;
using velmar::testing::FixtureServer;

constexpr std::string_view kToken = "s3cret-token";

// Where the case points the relay.
enum class Target { Fixture, HostName, NothingListening };

struct RelayCase {
  std::string name;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  Target target = Target::Fixture;
  std::optional<std::string> reply;  // nothing: the server never answers
  // "{port}" in these stands for the fixture's port.
  std::optional<std::string> expected_request;  // checked when given
  std::optional<BackendResponse> expected_response;
  std::string expected_error;  // when no response is expected
  bool connects = true;
};

void PrintTo(const RelayCase& c, std::ostream* os) {
  *os << c.name;
}

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

std::string request_text(std::string_view method, std::string_view path, std::string_view length,
                         std::string_view body) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{{port}}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, kToken, length, body);
}

std::string os_error(int number) {
  return fmt::format("{} (os error {})", std::strerror(number), number);
}

RelayCase answered(std::string name, std::string reply, BackendResponse response) {
  RelayCase c{std::move(name), "GET", "/health"};
  c.reply = std::move(reply);
  c.expected_response = std::move(response);
  return c;
}

RelayCase malformed(std::string name, std::string reply, std::string head) {
  RelayCase c{std::move(name), "GET", "/health"};
  c.reply = std::move(reply);
  c.expected_error = "malformed backend response: " + head;
  return c;
}

RelayCase refused(std::string name, std::string method, std::string path, std::string error) {
  RelayCase c{std::move(name), std::move(method), std::move(path)};
  c.reply = "HTTP/1.1 200 OK\r\n\r\n";
  c.expected_error = "bad backend request: " + error;
  c.connects = false;
  return c;
}

const std::string kBadMethod = "the method is not an HTTP token";
const std::string kBadPath = "the path holds a control character or a space";

std::vector<RelayCase> cases() {
  std::vector<RelayCase> all;

  RelayCase no_body{"no_body", "GET", "/health"};
  no_body.reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}";
  no_body.expected_request = request_text("GET", "/health", "0", "");
  no_body.expected_response = BackendResponse{200, "{\"ok\":true}"};
  all.push_back(no_body);

  RelayCase e_acute{"body_e_acute", "POST", "/notes?limit=5", "\xC3\xA9"};
  e_acute.reply = "HTTP/1.1 201 Created\r\n\r\n";
  e_acute.expected_request = request_text("POST", "/notes?limit=5", "2", "\xC3\xA9");
  e_acute.expected_response = BackendResponse{201, ""};
  all.push_back(e_acute);

  RelayCase json_body{"json_body_and_non_ascii_path", "PUT", "/notes/caf\xC3\xA9",
                      R"({"text":"a\nb"})"};
  json_body.reply = "HTTP/1.1 200 OK\r\n\r\n[]";
  json_body.expected_request =
      request_text("PUT", "/notes/caf\xC3\xA9", "15", R"({"text":"a\nb"})");
  json_body.expected_response = BackendResponse{200, "[]"};
  all.push_back(json_body);

  all.push_back(
      answered("status_204_one_blank_line", "HTTP/1.1 204 No Content\r\n\r\n", {204, ""}));
  all.push_back(answered("status_line_only", "HTTP/1.1 200 OK", {200, ""}));
  all.push_back(answered("status_line_with_line_end_only", "HTTP/1.1 200 OK\r\n", {200, ""}));
  all.push_back(answered("headers_without_blank_line", "HTTP/1.1 200 OK\r\nX-A: b\r\n", {200, ""}));
  all.push_back(answered("body_holds_blank_line",
                         "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nfirst\r\n\r\nsecond\r\n",
                         {200, "first\r\n\r\nsecond\r\n"}));
  all.push_back(answered("status_404_keeps_body",
                         "HTTP/1.1 404 Not Found\r\n\r\n{\"detail\":\"no\"}",
                         {404, "{\"detail\":\"no\"}"}));
  all.push_back(answered("status_500", "HTTP/1.0 500 Oops\r\n\r\nboom", {500, "boom"}));
  all.push_back(
      answered("chunked_keeps_framing",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
               {200, "5\r\nhello\r\n0\r\n\r\n"}));
  all.push_back(
      answered("status_line_line_feed_only", "HTTP/1.1 202 Accepted\nX: y\r\n\r\nz", {202, "z"}));
  all.push_back(
      answered("status_line_tabs_and_runs", "HTTP/1.1 \t  207\tMulti\r\n\r\n", {207, ""}));
  all.push_back(answered("status_after_unicode_space",
                         "HTTP/1.1\xE3\x80\x80"
                         "203\r\n\r\n",
                         {203, ""}));
  all.push_back(answered("status_zero", "X 0\r\n\r\n", {0, ""}));
  all.push_back(answered("status_65535", "X 65535\r\n\r\n", {65535, ""}));
  all.push_back(answered("invalid_utf8_replaced",
                         "HTTP/1.1 200 OK\r\n\r\nA\xFF"
                         "B\xC3",
                         {200,
                          "A\xEF\xBF\xBD"
                          "B\xEF\xBF\xBD"}));
  all.push_back(answered("large_body_read_to_the_end",
                         "HTTP/1.1 200 OK\r\n\r\n" + std::string(300'000, 'x'),
                         {200, std::string(300'000, 'x')}));

  all.push_back(malformed("one_word", "garbage", "garbage"));
  all.push_back(malformed("close_without_answer", "", ""));
  all.push_back(malformed("status_99999", "HTTP/1.1 99999 Big\r\nX: y\r\n\r\nbody",
                          "HTTP/1.1 99999 Big\r\nX: y"));
  all.push_back(malformed("status_not_a_number", "HTTP/1.1 OK 200\r\n\r\n", "HTTP/1.1 OK 200"));
  all.push_back(malformed("status_negative", "HTTP/1.1 -1\r\n\r\n", "HTTP/1.1 -1"));
  all.push_back(malformed("status_fraction", "HTTP/1.1 2.5\r\n\r\n", "HTTP/1.1 2.5"));
  all.push_back(
      malformed("status_on_second_line", "HTTP/1.1\r\n200 OK\r\n\r\n", "HTTP/1.1\r\n200 OK"));
  all.push_back(malformed("echoed_token_blanked",
                          "Bearer s3cret-token s3cret-tokens3cret-token\r\n\r\n",
                          "Bearer [redacted] [redacted][redacted]"));

  RelayCase host_name{"host_name", "GET", "/health"};
  host_name.target = Target::HostName;
  host_name.reply = "HTTP/1.1 200 OK\r\n\r\n";
  host_name.expected_error = "bad backend address: invalid socket address syntax";
  host_name.connects = false;
  all.push_back(host_name);

  RelayCase nothing{"connect_refused", "GET", "/health"};
  nothing.target = Target::NothingListening;
  nothing.expected_error = "backend connect failed: " + os_error(ECONNREFUSED);
  nothing.connects = false;
  all.push_back(nothing);

  RelayCase silent{"never_answers", "GET", "/health"};
  silent.expected_error = "backend read failed: " + os_error(ETIMEDOUT);
  all.push_back(silent);

  all.push_back(refused("method_with_cr_lf", "GET /x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET",
                        "/health", kBadMethod));
  all.push_back(refused("method_empty", "", "/health", kBadMethod));
  all.push_back(refused("method_with_space", "GE T", "/health", kBadMethod));
  all.push_back(refused("method_non_ascii", "G\xC3\x89T", "/health", kBadMethod));
  all.push_back(refused("path_with_cr_lf", "GET", "/health\r\nX-Injected: 1", kBadPath));
  all.push_back(refused("path_with_lf", "GET", "/health\nGET /other", kBadPath));
  all.push_back(refused("path_with_space", "GET", "/a b", kBadPath));
  all.push_back(refused("path_with_tab", "GET", "/a\tb", kBadPath));
  all.push_back(refused("path_with_nul", "GET", std::string("/a\0b", 4), kBadPath));
  all.push_back(refused("path_with_del", "GET", "/a\x7f", kBadPath));
  return all;
}

class RelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayTest, AnswersAsTheBackendDid) {
  const RelayCase& c = GetParam();
  FixtureServer server(c.reply);

  BackendInfo info;
  info.host = "127.0.0.1";
  info.port = server.port();
  info.token = std::string(kToken);
  if (c.target == Target::HostName) info.host = "localhost";
  if (c.target == Target::NothingListening) {
    const auto free_port = velmar::platform::os::find_free_loopback_port();
    ASSERT_TRUE(free_port.has_value()) << free_port.error();
    info.port = *free_port;
  }
  // Only the silent server is waited out; a fault elsewhere fails in seconds, not a minute.
  RelayLimits limits;
  limits.read = c.reply ? 10s : 300ms;

  const std::optional<std::string_view> body =
      c.body ? std::optional<std::string_view>(*c.body) : std::nullopt;
  const auto result = proxy_backend_request(c.method, c.path, body, info, limits);

  if (c.expected_response) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, c.expected_response->status);
    EXPECT_EQ(result->body, c.expected_response->body);
  } else {
    ASSERT_FALSE(result.has_value()) << "status " << result->status;
    EXPECT_EQ(result.error(), c.expected_error);
    EXPECT_EQ(result.error().find(kToken), std::string::npos);
  }

  if (c.target == Target::Fixture) {
    EXPECT_EQ(server.connections(), c.connects ? 1 : 0);
  } else {
    EXPECT_EQ(server.connections(), 0);
  }
  if (c.expected_request) {
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], with_port(*c.expected_request, server.port()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(BackendResponseJson, KeepsFieldOrder) {
  EXPECT_EQ(velmar::backend::to_json(BackendResponse{404, "x"}).dump(),
            R"({"status":404,"body":"x"})");
}

}  // namespace
