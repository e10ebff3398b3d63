// The GTK 3 + WebKitGTK 4.1 implementation of the application surface: the
// application, which gtk_app.cpp wires from the components of this folder.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/plugins/plugin.h"

namespace velmar::platform::webkitgtk {

struct AppParts {
  std::unique_ptr<StateRegistry> states;
  CommandHandler command_handler;
  SetupHook setup;
  WindowEventHandler window_event_handler;
  std::function<void(AppHandle&)> termination_handler;
  std::vector<std::shared_ptr<Plugin>> plugins;
};

std::expected<std::unique_ptr<App>, std::string> create_app(AppParts parts,
                                                            app_config::AppContext context);

}  // namespace velmar::platform::webkitgtk
