// One answer to a request of one of the shell's own schemes (the app's
// assets, the page's large command answers). Runs on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace velmar::platform::webkitgtk {

using SchemeHeaders = std::vector<std::pair<std::string, std::string>>;

// Finishes `request` with `body`, which the response's stream reads itself
// (moved, never copied again: an answer may be tens of megabytes).
void finish_scheme_request(WebKitURISchemeRequest* request, std::string body, int status,
                           const std::string& content_type, const SchemeHeaders& headers);

}  // namespace velmar::platform::webkitgtk
