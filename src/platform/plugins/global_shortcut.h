// Accelerators in the page's form ("CommandOrControl+Alt+M", "F9") and their
// X11 meaning. Parsing needs no display, so it is tested on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmar::platform::global_shortcut {

struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::uint32_t keysym = 0;  // X11 key symbol of the one key
  std::string key;           // the key's canonical name ("M", "F9", "Up")

  // The same combination, however it was written.
  bool operator==(const Accelerator& other) const {
    return control == other.control && alt == other.alt && shift == other.shift &&
           super == other.super && keysym == other.keysym;
  }
};

// Parses one accelerator; the error says why it cannot be a system-wide
// shortcut. A combination needs Control/Command or Alt, or is a function key:
// Shift alone would take a plain character away from every program.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace velmar::platform::global_shortcut
