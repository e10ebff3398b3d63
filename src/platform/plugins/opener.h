// Opening addresses with the desktop's default handler (the opener plugin's
// own part); showing a file in the file manager is declared with the plugins.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/plugins/plugins.h"

namespace velmar::platform::opener {

// Opens `url` with the system's default handler; a mail link goes without
// its attachment parameters (mail_url_without_attachments).
std::expected<void, std::string> open_url(std::string_view url);

// A "mailto:" address (scheme in any case) without its `attach` and
// `attachment` parameters, whose names may be percent-encoded or in any case:
// mail programs attach the named local file, which a link must never choose.
// Any other address comes back unchanged.
std::string mail_url_without_attachments(std::string_view url);

}  // namespace velmar::platform::opener
