// The GTK 3 + WebKitGTK 4.1 implementation of the application surface: the
// application (gtk_app.cpp wires the components of this folder), the message
// box and the page-side bridge script.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

void show_message_box(std::string_view title, std::string_view text, MessageLevel level);

// The script injected into every page before its own scripts: the page-side
// marker `__VELMAR__` with `invoke` and `listen`.
std::string_view page_bridge_script();

}  // namespace velmar::platform::webkitgtk
