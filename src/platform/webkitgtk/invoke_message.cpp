/*
 * Turns the text the page posts into a command name and JSON arguments. A message over the size
 * limit or nested too deeply is turned away before any JSON parsing is done.
 */
#include "platform/webkitgtk/invoke_message.h"

#include <fmt/format.h>

#include "common/text.h"

namespace velmar::platform::webkitgtk {

std::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text) {
  if (text.size() > kMaxInvokeMessageBytes) {
    // The limit is reported in MiB: 64 << 20 bytes shifted right by 20 prints as 64.
    return std::unexpected(
        fmt::format("invalid invoke message: larger than {} MiB", kMaxInvokeMessageBytes >> 20));
  }
  if (!text::json_nesting_within(text, kMaxInvokeNesting)) {
    return std::unexpected(
        fmt::format("invalid invoke message: nested deeper than {} levels", kMaxInvokeNesting));
  }
  // Parses without throwing: bad syntax gives a discarded value rather than an exception.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected("invalid invoke message");
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected("invalid invoke message");
  InvokeMessage out;
  out.command = std::move(cmd->get_ref<std::string&>());
  if (const auto args = message.find("args"); args != message.end()) {
    out.args = std::move(*args);
  } else {
    out.args = nlohmann::json::object();
  }
  return out;
}

}  // namespace velmar::platform::webkitgtk
