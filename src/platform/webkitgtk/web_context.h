// Start-up of the web side: the app's data folders and the web context that
// every window's view shares (its website data and cache in private folders).
// Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/glib/holders.h"

namespace velmar::platform::webkitgtk {

// A web context keeping the web view's data under the app's data and cache
// folders (a temporary folder when the data folder is unknown).
glib::GObjectPtr<WebKitWebContext> make_web_context();

}  // namespace velmar::platform::webkitgtk
