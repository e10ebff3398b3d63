// The five plugins of the shell, in the order the run function registers them,
// and the plugins' public calls for the shell's own code (which includes no
// other header of this folder).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/plugins/plugin.h"

namespace velmar::platform::plugins {

// Opens addresses with the desktop's default handler; its page script hands
// link clicks that would leave the page to it.
std::shared_ptr<Plugin> opener();
// System-wide keyboard shortcuts (X11 key grabs on the root window).
std::shared_ptr<Plugin> global_shortcut();
// Desktop notifications through the session bus's notification service.
std::shared_ptr<Plugin> notification();
// The update check and the verified install of a new executable.
std::shared_ptr<Plugin> updater();
// Restarts the application through its clean quit path.
std::shared_ptr<Plugin> process();

}  // namespace velmar::platform::plugins

// What the opener offers the shell's own commands beside its plugin operations.
namespace velmar::platform::opener {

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
