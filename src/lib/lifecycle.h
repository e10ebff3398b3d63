// The tray, the window events and every way the shell ends.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace velmar::lib {

// Close requested: kept open and hidden. Destroyed: clean-exit marking, both children stopped.
void handle_window_event(platform::AppHandle& app, platform::Window& window,
                         const platform::WindowEvent& event);

// "show": the main window comes forward; "quit": the quitting flag, the pages
// end and their last backend requests are answered (both bounded), then the
// clean-exit marking, both children stop and the exit with code 0 is
// requested. A second "quit" while that runs does nothing. Main thread.
void on_tray_menu_event(platform::AppHandle& app, std::string_view item_id);

// A left-button click, on its release: the main window comes forward.
void on_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event);

void show_main_window(platform::AppHandle& app);

// The exit event: clean-exit marking.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace velmar::lib
