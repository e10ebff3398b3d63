#include "platform/webkitgtk/asset_scheme.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "app_config/identity.h"
#include "platform/asset_protocol.h"
#include "platform/glib/holders.h"
#include "platform/panic.h"

namespace velmar::platform::webkitgtk {
namespace {

void answer(WebKitURISchemeRequest* request, const app_config::AppContext& context) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& csp = context.config.security_policy;
  AssetResponse answer = answer_asset_request(
      *context.assets, csp ? std::optional<std::string_view>(*csp) : std::nullopt,
      path ? path : "/");

  // The stream reads the decoded body itself; it is not copied again.
  auto* body = new std::string(std::move(answer.body));
  const gsize size = body->size();
  const glib::GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, body));
  const auto stream =
      glib::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = glib::GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), answer.status,
                                        answer.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), answer.mime_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string app_origin() {
  return fmt::format("{}://localhost", app_config::kAppScheme);
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = fmt::format("{}://", app_config::kAppScheme);
  return uri.substr(0, prefix.size()) == prefix;
}

void register_asset_scheme(WebKitWebContext* web_context, const app_config::AppContext& context) {
  const std::string scheme(app_config::kAppScheme);
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        guard_callback([&] { answer(request, *static_cast<const app_config::AppContext*>(data)); });
      },
      const_cast<app_config::AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmar::platform::webkitgtk
