// Full Unicode case mapping, which the standard library does not offer.
#pragma once

#include <string>
#include <string_view>

namespace velmar::platform::os {

// `text` lower-cased with full Unicode case mapping (one character may become
// several, as U+0130 does). Ill-formed UTF-8 is first replaced by U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace velmar::platform::os
