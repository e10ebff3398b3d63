/*
 * Serves one-time answers over the ipc scheme. keep stores a text under a random id and returns
 * its URL. The registered handler hands that text out once, through take, for a GET of that URL. A
 * timer removes any answer that is never fetched.
 */
#include "platform/webkitgtk/answer_scheme.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/panic.h"
#include "platform/webkitgtk/asset_scheme.h"
#include "platform/webkitgtk/run_loop.h"
#include "platform/webkitgtk/scheme_response.h"

namespace velmar::platform::webkitgtk {
namespace {

constexpr std::string_view kScheme = "ipc";
constexpr std::string_view kAnswerPath = "/answer/";

}  // namespace

// Takes 16 bytes from getrandom, retrying after EINTR and after short reads, and prints them as 32
// lowercase hex characters.
std::string random_answer_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) panic("the system's random source failed");
    filled += static_cast<std::size_t>(n);
  }
  std::string id;
  for (const unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

namespace {

void respond(WebKitURISchemeRequest* request, std::optional<std::string> text) {
  const bool found = text.has_value();
  finish_scheme_request(
      request, found ? std::move(*text) : std::string(), found ? 200 : 404,
      "application/json; charset=utf-8",
      {{"Access-Control-Allow-Origin", app_origin()}, {"Cache-Control", "no-store"}});
}

}  // namespace

std::string AnswerStore::keep(std::string text) {
  std::string id = random_answer_id();
  answers_.insert_or_assign(id, std::move(text));
  // Holding only a weak pointer, the timer neither keeps the store alive nor touches it after
  // destruction; take may already have erased the id.
  run_after(kSchemeAnswerLifetime, [store = weak_from_this(), id] {
    if (const auto kept = store.lock()) kept->answers_.erase(id);
  });
  return fmt::format("{}://localhost{}{}", kScheme, kAnswerPath, id);
}

std::optional<std::string> AnswerStore::take(std::string_view path) {
  if (!path.starts_with(kAnswerPath)) return std::nullopt;
  // The id is the rest of the path: "/answer/" followed by the 32 hex characters from keep.
  const auto found = answers_.find(path.substr(kAnswerPath.size()));
  if (found == answers_.end()) return std::nullopt;
  std::string text = std::move(found->second);
  // Erased on first read, so the same URL answers 404 afterwards.
  answers_.erase(found);
  return text;
}

void register_answer_scheme(WebKitWebContext* web_context, std::shared_ptr<AnswerStore> store) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        guard_callback([&] {
          auto& answers = **static_cast<std::shared_ptr<AnswerStore>*>(data);
          const char* method = webkit_uri_scheme_request_get_http_method(request);
          const char* path = webkit_uri_scheme_request_get_path(request);
          // A request without a method counts as GET; any other method gets 404 and leaves the
          // answer in place.
          const bool get = method == nullptr || std::string_view(method) == "GET";
          respond(request, get && path ? answers.take(path) : std::nullopt);
        });
      },
      new std::shared_ptr<AnswerStore>(std::move(store)),
      [](gpointer data) { delete static_cast<std::shared_ptr<AnswerStore>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmar::platform::webkitgtk
