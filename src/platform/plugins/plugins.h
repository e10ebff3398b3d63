// The five plugins of the shell, in the order the run function registers them.
#pragma once

#include <memory>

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
