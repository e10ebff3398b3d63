// Opening addresses with the desktop's default handler, and showing a file in
// the file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::platform::opener {

// Opens `url` with the system's default handler.
std::expected<void, std::string> open_url(std::string_view url);

// Why `path` cannot be revealed before anything is looked up: it holds a NUL
// (the system would see a shorter path than the one checked) or it is not
// absolute (it would resolve against the shell's working directory). Nothing
// when it can be.
std::optional<std::string> reveal_refusal(const std::filesystem::path& path);

// Opens the file manager on the folder holding `path`, with the item selected
// where the file manager supports it; otherwise opens the folder itself, once
// it is known to be a folder (never the item with its default handler).
// Refuses what reveal_refusal refuses, with its text.
std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace velmar::platform::opener
