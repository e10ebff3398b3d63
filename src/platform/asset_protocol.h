// Answers the page's requests on the app's own URI scheme from the embedded
// asset table. Pure: the GTK scheme handler only copies the answer out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/asset_table.h"

namespace velmar::platform {

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

// `request_path` is the path part of the request URI, still percent-encoded.
// `csp` is the configured security policy (none when the configuration has none).
AssetResponse answer_asset_request(const app_config::AssetTable& table,
                                   std::optional<std::string_view> csp,
                                   std::string_view request_path);

// MIME type by file extension ("text/html", "text/javascript", "text/css", ...).
std::string_view mime_type_for(std::string_view path);

}  // namespace velmar::platform
