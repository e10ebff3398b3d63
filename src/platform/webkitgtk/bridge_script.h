// The page side of the invoke bridge.
#pragma once

#include <string_view>

namespace velmar::platform::webkitgtk {

// The script injected into every page before its own scripts: the page-side
// marker `__VELMAR__` with `invoke` and `listen`.
std::string_view page_bridge_script();

}  // namespace velmar::platform::webkitgtk
