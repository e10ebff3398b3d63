// Opening addresses with the desktop's default handler, and showing a file in
// the file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar::platform::opener {

// Opens `url` with the system's default handler.
std::expected<void, std::string> open_url(std::string_view url);

// Opens the file manager on the folder holding `path`, with the item selected
// where the file manager supports it; otherwise opens the folder itself.
std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace velmar::platform::opener
