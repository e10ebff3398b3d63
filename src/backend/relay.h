// Relays one HTTP/1.1 request of the page to the backend over a fresh TCP
// connection with the backend's bearer token, and hands back status and body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/runtime_info.h"

namespace velmar::backend {

struct BackendResponse {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const BackendResponse&) const = default;
};

// {"status","body"} in this order.
nlohmann::ordered_json to_json(const BackendResponse& response);

// The compact JSON text of {"status","body"} for a body given as received,
// each ill-formed UTF-8 sequence replaced by U+FFFD: byte for byte the text of
// `to_json` of that response, with the body's characters kept as UTF-8 or,
// when the text is mostly ASCII, all written as \uXXXX (see the definition).
// Built from one scan of the body (checking its UTF-8 and sizing the text)
// and one write into a buffer of that size.
std::string answer_json(std::uint16_t status, std::string_view raw_body);

// How long each stage may wait; each read and each write wait separately.
struct RelayLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds read{60'000};
};

// Fails with "bad backend request: {}", "bad backend address: {}",
// "backend connect failed: {}", "backend write failed: {}",
// "backend read failed: {}" or "malformed backend response: {}".
// The token never appears in an error text. Nothing is written to a listener
// that the kernel does not show as this user's ("backend connect failed: ..."
// with the reason).
std::expected<BackendResponse, std::string> proxy_backend_request(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits = {});

// The same request, answered as the page gets it: the `answer_json` text of
// the response, made straight from the received bytes, or the same error texts.
std::expected<std::string, std::string> proxy_backend_request_json(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, const RelayLimits& limits = {});

// A large body's pieces, handed on while the body is still being read.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // The body has reached the size from which it goes in pieces; `status` is
  // the answer's. Every piece follows this call.
  virtual void begin(std::uint16_t status) = 0;
  // The body's next piece: well-formed UTF-8 made of whole characters, each
  // ill-formed sequence already replaced by U+FFFD.
  virtual void piece(std::string_view text) = 0;
};

// Pieces are this large, but the last.
inline constexpr std::size_t kBodyPieceBytes = std::size_t{4} << 20;

// Hands a body read in pieces of any size on in pieces of whole characters:
// a piece never ends inside a multi-byte sequence, so each one, and all of
// them joined, decode as the whole body would.
class PieceCutter {
 public:
  explicit PieceCutter(BodyPieces& pieces, std::size_t piece_bytes = kBodyPieceBytes)
      : pieces_(pieces), piece_bytes_(piece_bytes) {}
  // `received` holds the body's bytes not handed on yet, the latest read
  // appended: once it holds a piece's worth, all of it but a last sequence
  // that may still be incomplete goes on and is taken from its front.
  void take(std::string& received);
  // The body has ended: the rest goes on.
  void finish(std::string& received);

 private:
  void give(std::string& received, std::size_t cut);
  BodyPieces& pieces_;
  std::size_t piece_bytes_;
};

// The same request for the page. A body that reaches `large_from` bytes goes
// to `pieces` while it is read (begin, then each piece), and the result is
// empty once all of it has gone there; a smaller one is answered as its
// `answer_json` text. A failure after `begin` ends the pieces unfinished.
std::expected<std::optional<std::string>, std::string> proxy_backend_request_for_page(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    const BackendInfo& info, std::size_t large_from, BodyPieces& pieces,
    const RelayLimits& limits = {});

}  // namespace velmar::backend
