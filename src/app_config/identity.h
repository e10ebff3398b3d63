// The product's fixed identity, compiled in.
#pragma once

#include <string_view>

namespace velmar::app_config {

inline constexpr std::string_view kProductName = "Velmar";
inline constexpr std::string_view kVersion = "4.0.0";
// Reverse-domain identifier; also names the app's data folders.
inline constexpr std::string_view kApplicationIdentifier = "io.velmar.desktop";
// The URI scheme the page is served from (velmar://localhost/...).
inline constexpr std::string_view kAppScheme = "velmar";

}  // namespace velmar::app_config
