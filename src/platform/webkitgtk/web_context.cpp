#include "platform/webkitgtk/web_context.h"

#include <string>

#include "platform/os/env.h"
#include "platform/os/files.h"

namespace velmar::platform::webkitgtk {

glib::GObjectPtr<WebKitWebContext> make_web_context() {
  const auto own_data_dir = os::app_data_dir();
  const auto data_dir = own_data_dir.value_or(os::temp_dir());
  const auto cache_dir = os::app_cache_dir().value_or(data_dir / "cache");
  // WebKit makes the folders it is given, and their parents, as the umask
  // allows: the shell's own are private before it can. (The temporary
  // folder that stands in for an unknown data folder is not the shell's.)
  if (own_data_dir) (void)os::make_private_directory(*own_data_dir);
  (void)os::make_private_directory(cache_dir);
  (void)os::make_private_directory(data_dir / "webview");
  (void)os::make_private_directory(cache_dir / "webview");
  const auto data =
      glib::GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory",
          (cache_dir / "webview").c_str(), nullptr));
  return glib::GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data.get()));
}

}  // namespace velmar::platform::webkitgtk
