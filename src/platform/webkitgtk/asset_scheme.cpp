#include "platform/webkitgtk/asset_scheme.h"

#include <fmt/format.h>

#include "app_config/identity.h"
#include "common/panic.h"
#include "platform/asset_protocol.h"
#include "platform/webkitgtk/scheme_response.h"

namespace velmar::platform::webkitgtk {
namespace {

void answer(WebKitURISchemeRequest* request, const app_config::AppContext& context) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& csp = context.config.security_policy;
  // The policy is passed only when the config has one, and a request without a path is answered as
  // "/".
  AssetResponse answer = answer_asset_request(
      *context.assets, csp ? std::optional<std::string_view>(*csp) : std::nullopt,
      path ? path : "/");

  finish_scheme_request(request, std::move(answer.body), answer.status, answer.mime_type,
                        answer.headers);
}

}  // namespace

std::string app_origin() {
  return fmt::format("{}://localhost", app_config::kAppScheme);
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = fmt::format("{}://", app_config::kAppScheme);
  // substr(0, n) stops at the view's end, so a URI shorter than the prefix compares unequal rather
  // than failing.
  return uri.substr(0, prefix.size()) == prefix;
}

void register_asset_scheme(WebKitWebContext* web_context, const app_config::AppContext& context) {
  const std::string scheme(app_config::kAppScheme);
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // The lambda captures nothing, so it converts to the C callback; the context arrives as
        // its user data.
        guard_callback([&] { answer(request, *static_cast<const app_config::AppContext*>(data)); });
      },
      const_cast<app_config::AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmar::platform::webkitgtk
