// The set-up hook: tray, application-data directory, stale runtime files,
// the engine's directory variables, and the backend with its two threads.
#pragma once

#include <expected>
#include <string>

#include "platform/app.h"

namespace velmar::lib {

std::expected<void, std::string> setup_app(platform::AppHandle& app);

// The tray's menu: "Show Velmar", a separator, "Quit".
std::vector<platform::TrayMenuItem> tray_menu();

}  // namespace velmar::lib
