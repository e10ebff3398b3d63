#include "platform/webkitgtk/web_context.h"

#include <string>

#include "platform/os/env.h"
#include "platform/os/trust.h"

namespace velmar::platform::webkitgtk {

glib::GObjectPtr<WebKitWebContext> make_web_context() {
  // WebKit makes the folders it is given, and their parents, as the umask
  // allows, and keeps the page's storage there: they are the shell's own,
  // private and checked before it can, or the page keeps nothing on disk
  // (a folder another user holds never gets it).
  const auto data_dir = os::webview_data_dir();
  const auto cache_dir = os::webview_cache_dir();
  const os::FolderOptions own{.create = true, .make_private = true};
  const bool usable = os::open_trusted_directory(data_dir, own).has_value() &&
                      os::open_trusted_directory(cache_dir, own).has_value();
  const auto data = glib::GObjectPtr<WebKitWebsiteDataManager>::adopt(
      usable ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral());
  return glib::GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data.get()));
}

}  // namespace velmar::platform::webkitgtk
