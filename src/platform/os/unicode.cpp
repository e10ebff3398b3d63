#include "platform/os/unicode.h"

#include <glib.h>

#include "common/text.h"
#include "platform/glib/holders.h"

namespace velmar::platform::os {
namespace {

std::string lower_segment(std::string_view valid) {
  const glib::GFreePtr lowered(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  if (lowered == nullptr) return std::string(valid);
  return std::string(lowered.get());
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // GLib's case mapping expects well-formed UTF-8 and stops at a NUL, so each
  // stretch between NULs is mapped on its own.
  const std::string valid = text::lossy_utf8(text);
  std::string result;
  result.reserve(valid.size());
  std::string_view rest(valid);
  while (true) {
    const auto nul = rest.find('\0');
    result += lower_segment(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    result.push_back('\0');
    rest.remove_prefix(nul + 1);
  }
  return result;
}

}  // namespace velmar::platform::os
