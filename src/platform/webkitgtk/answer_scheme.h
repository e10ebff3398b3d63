// Large answers to the page's commands, handed over beside the message reply:
// the reply names an address on the `ipc` scheme (one the page's security
// policy lets it fetch) and the page reads the answer from there, once.
// WebKit copies a reply's string several times on its way to the page and
// keeps those copies until its JavaScript heap next collects, so answers of
// tens of megabytes piled up; the scheme streams the answer's own bytes and
// frees them when the page has read them. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::platform::webkitgtk {

// Answers from this size on go through the scheme; smaller ones in the reply.
inline constexpr std::size_t kSchemeAnswerBytes = std::size_t{1} << 20;

// An answer the page has not read by then is dropped (the page went away).
inline constexpr std::chrono::seconds kSchemeAnswerLifetime{60};

// 128 random bits, as hex: only the page that asked learns an answer's name.
std::string random_answer_id();

class AnswerStore : public std::enable_shared_from_this<AnswerStore> {
 public:
  // Keeps `text` until it is taken or its lifetime ends; gives the address
  // the page reads it from ("ipc://localhost/answer/{id}", the id random).
  std::string keep(std::string text);

  // The text kept for `path` ("/answer/{id}"), which leaves the store.
  std::optional<std::string> take(std::string_view path);

  std::size_t size() const { return answers_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> answers_;
};

// Answers the `ipc` scheme's requests on `web_context` from `store`, to the
// app's own origin only (registered secure and CORS-enabled).
void register_answer_scheme(WebKitWebContext* web_context, std::shared_ptr<AnswerStore> store);

}  // namespace velmar::platform::webkitgtk
