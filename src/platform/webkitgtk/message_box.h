// The modal message box, which works before any application exists (and
// without a display, on the standard error). Main thread.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace velmar::platform::webkitgtk {

// Returns when the box is dismissed, or when a quit signal arrives while it is up.
void show_message_box(std::string_view title, std::string_view text, MessageLevel level);

}  // namespace velmar::platform::webkitgtk
