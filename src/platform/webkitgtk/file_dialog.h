// The native file dialog, which does not block the event loop. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/app.h"

namespace velmar::platform::webkitgtk {

// `done` runs on the main thread with the chosen file, or nothing when none was chosen.
void show_file_dialog(FileDialogOptions options,
                      std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace velmar::platform::webkitgtk
