// The bridge's message as the page posts it: one JSON text {cmd, args}.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmar::platform::webkitgtk {

// Room for the largest request body the page sends, with its JSON escaping.
inline constexpr std::size_t kMaxInvokeMessageBytes = std::size_t{64} << 20;
// Command arguments are shallow; anything deeper is not the page's own.
inline constexpr int kMaxInvokeNesting = 64;

struct InvokeMessage {
  std::string command;
  nlohmann::json args;
};

// The command name and its arguments (an empty object when absent), or the
// rejection text: "invalid invoke message", or that text with the reason when
// the message is larger than kMaxInvokeMessageBytes or nests deeper than
// kMaxInvokeNesting. Size and depth are checked before the text is parsed.
std::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text);

}  // namespace velmar::platform::webkitgtk
