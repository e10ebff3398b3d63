// Large text answers handed to the page's process as a sealed memory file:
// the shell's extension there (page_extension/) makes the page's value from
// it in one step and keeps it until the bridge script takes it, once. WebKit
// would otherwise copy a reply's text several times, or read a scheme stream
// of it in 8 KiB pieces, each a message between the processes. Main thread.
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

// Has `web_context` load the extension from `folder` when it can be trusted
// (it and each file in it belong to this user or root, and no one else can
// change them): true. False when there is no such folder; the reason when it
// is refused. Without it the page gets large answers over the answer scheme.
std::expected<bool, std::string> use_page_extension(WebKitWebContext* web_context,
                                                    const std::filesystem::path& folder);

// Sends the value (the JSON object `fields` with `key` set to the memory
// file's text) to the page of `view` under `id`; `done` gets true once the
// extension keeps it for the page, false when it did not (no extension, a
// refusal, the page gone).
void send_held_answer(WebKitWebView* view, const std::string& id, const std::string& fields,
                      const std::string& key, const os::UniqueFd& memory,
                      std::function<void(bool kept)> done);

}  // namespace velmar::platform::webkitgtk
