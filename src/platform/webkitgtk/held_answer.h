// Large text answers handed to the page's process in sealed memory files,
// piece by piece while the rest is still read: the shell's extension there
// (page_extension/) makes each piece a string of the page at once, joins them
// at the end and keeps the value until the bridge script takes it, once.
// WebKit would otherwise copy a reply's text several times, or read a scheme
// stream of it in 8 KiB pieces, each a message between the processes. Main
// thread.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/os/fd.h"

namespace velmar::platform::webkitgtk {

// Where the extension is looked for: this folder beside the shell's executable.
inline constexpr const char* kPageExtensionFolder = "web-extensions";

// Whether the extension may be loaded from `folder`: true when it can be
// trusted (it and each file in it belong to this user or root, and no one
// else can change them), false when there is no such folder, the reason when
// it is refused.
std::expected<bool, std::string> page_extension_usable(const std::filesystem::path& folder);

// Has `web_context` load the extension from `folder` when it is usable (the
// same answers). Without it the page gets large answers over the answer scheme.
std::expected<bool, std::string> use_page_extension(WebKitWebContext* web_context,
                                                    const std::filesystem::path& folder);

// The messages to the extension in the page's process of `view` about the
// answer `id`: its piece number `index` (from 0) in the sealed memory file
// `memory`, after which `done` gets true once the extension keeps the piece
// (the caller's copy may go), false when it does not; its end after `count` pieces, with the JSON
// object `fields` that the text joins as `key`, after which `done` gets true once the extension
// keeps the value for the page, false when it does not (no extension, a
// piece missing or refused, the page gone); or the answer dropped.
void send_answer_piece(WebKitWebView* view, const std::string& id, unsigned index,
                       const os::UniqueFd& memory, std::function<void(bool kept)> done);
void send_answer_end(WebKitWebView* view, const std::string& id, unsigned count,
                     const std::string& fields, const std::string& key,
                     std::function<void(bool kept)> done);
void send_answer_drop(WebKitWebView* view, const std::string& id);

}  // namespace velmar::platform::webkitgtk
