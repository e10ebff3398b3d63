// What the shell and its extension in the page's process agree on for large
// answers handed over as memory files (see held_answer.h).
#pragma once

#include <chrono>
#include <string_view>

namespace velmar::platform::webkitgtk {

// The shell's message: parameters (id, the JSON object of the other fields,
// the text field's name) and one descriptor, the sealed memory file holding
// the text field's value as UTF-8.
inline constexpr std::string_view kHeldAnswerMessage = "velmar-held-answer";
// The extension's reply names: the value is kept for the page, or it could not be made.
inline constexpr char kHeldAnswerKept[] = "kept";
inline constexpr char kHeldAnswerRefused[] = "refused";

// The function the extension gives the main frame's window, under this name,
// for the bridge script to take a value by its id (once).
inline constexpr std::string_view kHeldAnswerTaker = "__velmarTakeHeld";

// A value the page has not taken by then is dropped (the page went on).
inline constexpr std::chrono::seconds kHeldAnswerLifetime{60};

}  // namespace velmar::platform::webkitgtk
