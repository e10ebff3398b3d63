// The backend request relay against a raw TCP fixture server on loopback.
#include "backend/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fixture_server.h"
#include "platform/os/net.h"

namespace {

using namespace std::chrono_literals;
using velmar::backend::answer_json;
using velmar::backend::BackendInfo;
using velmar::backend::BackendResponse;
using velmar::backend::proxy_backend_request;
using velmar::backend::proxy_backend_request_json;
using velmar::backend::RelayLimits;
using velmar::testing::FixtureServer;

constexpr std::string_view kToken = "s3cret-token";

// The texts the command may answer for a response, made the general way: the
// response as a JSON value, dumped compactly, with UTF-8 kept or all in ASCII.
std::string encoded(const BackendResponse& response, bool ascii = false) {
  return velmar::backend::to_json(response).dump(-1, ' ', ascii,
                                                 nlohmann::ordered_json::error_handler_t::strict);
}

// What WebKit holds for a text: one byte a character when every character is
// ASCII, else two bytes a UTF-16 unit.
std::size_t webkit_bytes(std::string_view text) {
  std::size_t units = 0;
  bool wide = false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    wide = wide || b >= 0x80;
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return wide ? 2 * units : text.size();
}

// The page's text is one of the two encodings, the one WebKit holds smaller.
void expect_answer_text(const std::string& text, const BackendResponse& response) {
  const std::string raw = encoded(response);
  const std::string ascii = encoded(response, true);
  EXPECT_TRUE(text == raw || text == ascii) << text.substr(0, 300);
  EXPECT_EQ(webkit_bytes(text), std::min(webkit_bytes(raw), webkit_bytes(ascii)));
}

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
  // The page's answer text, made straight from the received bytes, says the
  // same: the command's encoding of the response, or the same error.
  const auto text = proxy_backend_request_json(c.method, c.path, body, info, limits);

  if (c.expected_response) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, c.expected_response->status);
    EXPECT_EQ(result->body, c.expected_response->body);
    ASSERT_TRUE(text.has_value()) << text.error();
    expect_answer_text(*text, *c.expected_response);
  } else {
    ASSERT_FALSE(result.has_value()) << "status " << result->status;
    EXPECT_EQ(result.error(), c.expected_error);
    EXPECT_EQ(result.error().find(kToken), std::string::npos);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error(), c.expected_error);
  }

  const int relayed = c.target == Target::Fixture && c.connects ? 2 : 0;
  EXPECT_EQ(server.connections(), relayed);
  if (c.expected_request) {
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], with_port(*c.expected_request, server.port()));
    EXPECT_EQ(requests[1], requests[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Pieces of bodies that JSON has to escape or the relay has to mend.
const std::string kEveryAscii = [] {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  return all;
}();
const std::string kNonAscii =
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xE2\x80\xA8 \xE2\x80\xA9 "
    "\xEF\xBF\xBD \xEF\xBB\xBF \xF4\x8F\xBF\xBF";
const std::string kInvalid =
    "\x80|\xBF|\xC0\xAF|\xC1\xBF|\xE0\x80\x80|\xED\xA0\x80|\xED\xBF\xBF|\xF4\x90\x80\x80|"
    "\xF5|\xFF|\xFE|\xE2\x82|\xF0\x9F\x98|\xC3\"|\xE2\\|\xF0\n|\xC3";
const std::string kBase64Json =
    R"({"mime":"audio/webm","b64":"GkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQRChYEC+/A="})";

struct LargeAnswerCase {
  std::string name;
  std::string piece;
};

// About 2 MiB of the piece with padding of 0 to 8 bytes in front of each copy,
// so that every special byte falls at every place of an eight-byte word, and
// the body ends inside a copy.
std::string large_body(const std::string& piece) {
  std::string body;
  for (std::size_t i = 0; body.size() < (std::size_t{2} << 20); ++i) {
    body.append(i % 9, 'x');
    body += piece;
  }
  body += piece.substr(0, piece.size() / 2);
  return body;
}

class LargeAnswerTest : public ::testing::TestWithParam<LargeAnswerCase> {};

// The page's text against the direct fetch of the same bytes: the answer
// text parses to the received body as UTF-8 text (each ill-formed sequence
// one U+FFFD), and is byte for byte a general encoding of it.
TEST_P(LargeAnswerTest, PageTextIsTheDirectFetchAsText) {
  const std::string body = large_body(GetParam().piece);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  FixtureServer server(head + body);
  const BackendInfo info{"127.0.0.1", server.port(), std::string(kToken), std::nullopt};

  const auto text = proxy_backend_request_json("GET", "/sessions/1/playback", std::nullopt, info);
  ASSERT_TRUE(text.has_value()) << text.error();
  const std::string direct_as_text = velmar::text::lossy_utf8(body);
  expect_answer_text(*text, BackendResponse{200, direct_as_text});

  const auto page = nlohmann::json::parse(*text);
  EXPECT_EQ(page.size(), 2u);
  EXPECT_EQ(page.at("status"), 200);
  EXPECT_TRUE(page.at("body").get<std::string>() == direct_as_text);
}

INSTANTIATE_TEST_SUITE_P(Table, LargeAnswerTest,
                         ::testing::Values(LargeAnswerCase{"base64_json", kBase64Json},
                                           LargeAnswerCase{"every_ascii_byte", kEveryAscii},
                                           LargeAnswerCase{"non_ascii", kNonAscii},
                                           LargeAnswerCase{"invalid_utf8", kInvalid},
                                           LargeAnswerCase{"all_mixed",
                                                           kEveryAscii + kInvalid + kNonAscii}),
                         [](const auto& info) { return info.param.name; });

// What the relay handed on of a large body.
struct Pieces final : velmar::backend::BodyPieces {
  std::vector<std::uint16_t> begun;
  std::vector<std::string> pieces;
  void begin(std::uint16_t status) override {
    EXPECT_TRUE(pieces.empty()) << "a piece came before the body began";
    begun.push_back(status);
  }
  void piece(std::string_view text) override { pieces.emplace_back(text); }
  std::string joined() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

// About 9 MiB of the piece, as large_body: wherever the reads end, some cuts
// between pieces fall next to multi-byte and ill-formed sequences.
std::string body_of_pieces(const std::string& piece) {
  std::string body;
  for (std::size_t i = 0; body.size() < (std::size_t{9} << 20); ++i) {
    body.append(i % 9, 'x');
    body += piece;
  }
  return body + piece.substr(0, piece.size() / 2);
}

class BodyInPiecesTest : public ::testing::TestWithParam<LargeAnswerCase> {};

// A large body reaches the page in pieces of whole characters that join to
// the direct fetch as text: the same text as in one piece, wherever cut.
TEST_P(BodyInPiecesTest, PiecesJoinToTheDirectFetchAsText) {
  const std::string body = body_of_pieces(GetParam().piece);
  FixtureServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body);
  const BackendInfo info{"127.0.0.1", server.port(), std::string(kToken), std::nullopt};
  Pieces pieces;
  const auto answer = velmar::backend::proxy_backend_request_for_page(
      "GET", "/sessions/1/playback", std::nullopt, info, std::size_t{1} << 20, pieces);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(answer->has_value()) << "answered as one text";
  EXPECT_EQ(pieces.begun, std::vector<std::uint16_t>{200});
  ASSERT_GE(pieces.pieces.size(), 2u);
  for (std::size_t i = 0; i < pieces.pieces.size(); ++i) {
    EXPECT_TRUE(velmar::text::is_valid_utf8(pieces.pieces[i])) << "piece " << i;
    if (i + 1 < pieces.pieces.size()) {
      EXPECT_GE(pieces.pieces[i].size(), velmar::backend::kBodyPieceBytes - 3) << "piece " << i;
    }
  }
  EXPECT_TRUE(pieces.joined() == velmar::text::lossy_utf8(body));
}

// Cuts matter only next to multi-byte and ill-formed sequences; these two
// cases have them densest (the test runs under the sanitizers too).
INSTANTIATE_TEST_SUITE_P(Table, BodyInPiecesTest,
                         ::testing::Values(LargeAnswerCase{"invalid_utf8", kInvalid},
                                           LargeAnswerCase{"all_mixed",
                                                           kEveryAscii + kInvalid + kNonAscii}),
                         [](const auto& info) { return info.param.name; });

// Below the size, and with a head that is not HTTP, the answer is what it
// always was: one text, or the malformed-response error; nothing in pieces.
TEST(BodyInPieces, SmallAndMalformedAnswersStayWhole) {
  const std::string small = std::string(100, 'a') + "\xC3";
  FixtureServer small_server("HTTP/1.1 404 Not Found\r\n\r\n" + small);
  FixtureServer malformed_server("garbage\r\n\r\n" + std::string(std::size_t{3} << 20, 'a'));
  Pieces pieces;
  const auto answer = velmar::backend::proxy_backend_request_for_page(
      "GET", "/x", std::nullopt,
      BackendInfo{"127.0.0.1", small_server.port(), std::string(kToken), std::nullopt},
      std::size_t{1} << 20, pieces);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, answer_json(404, small));
  const auto refused = velmar::backend::proxy_backend_request_for_page(
      "GET", "/x", std::nullopt,
      BackendInfo{"127.0.0.1", malformed_server.port(), std::string(kToken), std::nullopt},
      std::size_t{1} << 20, pieces);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "malformed backend response: garbage");
  EXPECT_TRUE(pieces.begun.empty());
  EXPECT_TRUE(pieces.pieces.empty());
}

// A backend that stops sending once the body has begun: the request fails
// with the read error, never with the part that came (the caller drops it).
TEST(BodyInPieces, AStalledBodyFailsAfterItBegan) {
  FixtureServer server("HTTP/1.1 200 OK\r\n\r\n" + std::string(std::size_t{6} << 20, 'a'),
                       /*hold=*/true);
  Pieces pieces;
  RelayLimits limits;
  limits.read = 300ms;
  const auto answer = velmar::backend::proxy_backend_request_for_page(
      "GET", "/x", std::nullopt,
      BackendInfo{"127.0.0.1", server.port(), std::string(kToken), std::nullopt},
      std::size_t{1} << 20, pieces, limits);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("backend read failed: ")) << answer.error();
  EXPECT_EQ(pieces.begun, std::vector<std::uint16_t>{200});
  EXPECT_FALSE(pieces.pieces.empty());
}

// The exact escapes: the short forms, \u00XX in lower case for the other
// control characters, and in UTF-8 form nothing else escaped (DEL, U+2028
// and U+2029 stay as they are: the page parses the text with JSON.parse, not
// as script).
TEST(AnswerJson, EscapesWhatJsonNeedsAndNothingElse) {
  // Enough characters of another script that the text stays UTF-8.
  std::string meeting;
  for (int i = 0; i < 8; ++i) meeting += "\xE4\xBC\x9A\xE8\xAD\xB0";
  const std::string body = std::string("\"\\/\b\f\n\r\t\0\x01\x1f\x1b\x7f", 13) +
                           "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9" + meeting;
  EXPECT_EQ(answer_json(200, body),
            "{\"status\":200,\"body\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\\u001b\x7f"
            "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9" +
                meeting + "\"}");
  // All in ASCII: lower-case \uXXXX, DEL too, a surrogate pair past U+FFFF.
  EXPECT_EQ(answer_json(200, "\xC3\xA9\x7f\xF0\x9F\x98\x80"),
            R"({"status":200,"body":"\u00e9\u007f\ud83d\ude00"})");
  EXPECT_EQ(answer_json(0, ""), R"({"status":0,"body":""})");
  EXPECT_EQ(answer_json(65535, "\xC3"), R"({"status":65535,"body":"\ufffd"})");
}

// Mostly ASCII text with a few other characters goes all in ASCII; text
// mostly of another script stays UTF-8.
TEST(AnswerJson, WritesTheFormWebKitHoldsSmaller) {
  std::string latin;
  std::string cjk;
  for (int i = 0; i < 1000; ++i) {
    latin += "Na\xC3\xAFve caf\xC3\xA9 \xF0\x9F\x98\x80 notes, \"quoted\"\x7f\n";
    cjk += "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE8\xA8\x98\xE9\x8C\xB2 ";
  }
  EXPECT_EQ(answer_json(200, latin), encoded(BackendResponse{200, latin}, true));
  EXPECT_EQ(answer_json(200, cjk), encoded(BackendResponse{200, cjk}));
  // Ill-formed bytes are mended in either form.
  EXPECT_EQ(answer_json(200, latin + "\xFF"),
            encoded(BackendResponse{200, latin + "\xEF\xBF\xBD"}, true));
  EXPECT_EQ(answer_json(200, cjk + "\xFF"), encoded(BackendResponse{200, cjk + "\xEF\xBF\xBD"}));
}

TEST(BackendResponseJson, KeepsFieldOrder) {
  EXPECT_EQ(velmar::backend::to_json(BackendResponse{404, "x"}).dump(),
            R"({"status":404,"body":"x"})");
}

}  // namespace
