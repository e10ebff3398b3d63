// The shell's icons (window, tray, notifications) as GdkPixbufs. Any thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_config/config.h"
#include "platform/glib/holders.h"

namespace velmar::platform::glib {

// A pixbuf over the image's pixels (they live in the executable; nothing is
// copied), or nothing for an image without pixels.
GObjectPtr<GdkPixbuf> pixbuf_over(const app_config::Image& image);

}  // namespace velmar::platform::glib
