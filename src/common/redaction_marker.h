// The marker that stands in for a secret wherever text leaves the shell (a
// relayed error, the diagnostics bundle), so a reader sees that something was
// there without seeing it.
#pragma once

#include <string_view>

namespace velmar {

inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace velmar
