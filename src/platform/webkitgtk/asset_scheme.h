// The app's own scheme: its origin, and the answers to the page's requests
// for the embedded assets (registered on the web context, secure and
// CORS-enabled). Requests are answered on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app_config/config.h"

namespace velmar::platform::webkitgtk {

// "velmar://localhost": where the app's pages come from.
std::string app_origin();
bool is_app_uri(std::string_view uri);

// Answers the scheme's requests on `web_context` from `context`'s asset
// table; `context` must outlive the web context.
void register_asset_scheme(WebKitWebContext* web_context, const app_config::AppContext& context);

}  // namespace velmar::platform::webkitgtk
