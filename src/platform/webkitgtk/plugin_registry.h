// The plugins' part of start-up: each plugin registers its operations and
// may put a script into every page; the framework's own version query
// stands beside them. Main thread, once, when the application is built.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_config/config.h"
#include "platform/app.h"
#include "platform/plugins/plugin.h"

namespace velmar::platform::webkitgtk {

struct PluginRegistry {
  std::map<std::string, PluginOperation, std::less<>> operations;
  std::vector<std::string> page_scripts;  // in the plugins' order
};

// Sets the plugins up in their order; `request_clean_quit` is the app's own
// quit path, handed to them.
PluginRegistry set_up_plugins(AppHandle& app, const app_config::AppContext& context,
                              const std::vector<std::shared_ptr<Plugin>>& plugins,
                              std::function<void()> request_clean_quit);

}  // namespace velmar::platform::webkitgtk
