// Opening addresses with the desktop's default handler, and showing a file in
// the file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::platform::opener {

// Opens `url` with the system's default handler; a mail link goes without
// its attachment parameters (mail_url_without_attachments).
std::expected<void, std::string> open_url(std::string_view url);

// A "mailto:" address (scheme in any case) without its `attach` and
// `attachment` parameters, whose names may be percent-encoded or in any case:
// mail programs attach the named local file, which a link must never choose.
// Any other address comes back unchanged.
std::string mail_url_without_attachments(std::string_view url);

// Why `path` cannot be revealed before anything is looked up: it holds a NUL
// (the system would see a shorter path than the one checked) or it is empty.
// Nothing when it can be.
std::optional<std::string> reveal_refusal(const std::filesystem::path& path);

// Makes `path` absolute against the working directory, then opens the file
// manager on the folder holding it, with the item selected
// where the file manager supports it; otherwise opens the folder itself, once
// it is known to be a folder (never the item with its default handler).
// Refuses what reveal_refusal refuses, with its text.
std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace velmar::platform::opener
