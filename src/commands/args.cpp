#include "commands/args.h"

#include <fmt/format.h>

namespace velmar::commands {
namespace {

// A bad value as an error text quotes it: a short prefix only, so a huge
// argument never lands whole in a text that the page shows and logs.
constexpr std::size_t kQuotedBytes = 64;

// The first kQuotedBytes of `text`, not cutting a character.
std::string_view prefix(std::string_view text) {
  if (text.size() <= kQuotedBytes) return text;
  std::size_t end = kQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string dumped(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted(const nlohmann::json& value) {
  // A long text is cut before it is escaped, so it is never copied whole.
  const std::string text = value.is_string()
                               ? dumped(std::string(prefix(value.get_ref<const std::string&>())))
                               : dumped(value);
  const bool long_text =
      value.is_string() && value.get_ref<const std::string&>().size() > kQuotedBytes;
  if (!long_text && text.size() <= kQuotedBytes) return text;
  return std::string(prefix(text)) + "...";
}

}  // namespace

const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<std::string, std::string> Args::required_string(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  if (!value->is_string()) {
    return std::unexpected(
        invalid(key, fmt::format("expected a string, found {}", quoted(*value))));
  }
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(
    std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(
        invalid(key, fmt::format("expected a string, found {}", quoted(*value))));
  }
  return value->get<std::string>();
}

std::expected<bool, std::string> Args::required_bool(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  if (!value->is_boolean()) {
    return std::unexpected(
        invalid(key, fmt::format("expected a boolean, found {}", quoted(*value))));
  }
  return value->get<bool>();
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_count(
    std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  // Any integer kind counts (a parsed "1" is unsigned, a built 1 signed); fractions never do.
  if (!value->is_number_integer() ||
      (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
    return std::unexpected(
        invalid(key, fmt::format("expected a non-negative integer, found {}", quoted(*value))));
  }
  return value->get<std::uint64_t>();
}

}  // namespace velmar::commands
