// What the shell and its extension in the page's process agree on for large
// answers handed over as memory files (see held_answer.h).
#pragma once

#include <chrono>
#include <string_view>

namespace velmar::platform::webkitgtk {

// The shell's messages, each with its parameters:
// - a piece (id, index from 0) and one descriptor, a sealed memory file
//   holding the piece as UTF-8 of whole characters, answered with one of the
//   reply names below (kept: the page's process has it, the shell may let
//   its own copy go);
// - the end (id, number of pieces, the JSON object of the other fields, the
//   text field's name), answered with one of the reply names below;
// - a drop (id): the answer failed, its pieces go.
inline constexpr std::string_view kAnswerPieceMessage = "velmar-answer-piece";
inline constexpr std::string_view kAnswerEndMessage = "velmar-answer-end";
inline constexpr std::string_view kAnswerDropMessage = "velmar-answer-drop";
// The extension's reply names: the value is kept for the page, or it could not be made.
inline constexpr char kHeldAnswerKept[] = "kept";
inline constexpr char kHeldAnswerRefused[] = "refused";

// The function the extension gives the main frame's window, under this name,
// for the bridge script to take a value by its id (once).
inline constexpr std::string_view kHeldAnswerTaker = "__velmarTakeHeld";

// A value the page has not taken by then is dropped (the page went on).
inline constexpr std::chrono::seconds kHeldAnswerLifetime{60};

}  // namespace velmar::platform::webkitgtk
