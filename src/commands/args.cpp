#include "commands/args.h"

#include <fmt/format.h>

namespace velmar::commands {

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
    return std::unexpected(invalid(key, fmt::format("expected a string, found {}", value->dump())));
  }
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(
    std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(invalid(key, fmt::format("expected a string, found {}", value->dump())));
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
        invalid(key, fmt::format("expected a boolean, found {}", value->dump())));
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
        invalid(key, fmt::format("expected a non-negative integer, found {}", value->dump())));
  }
  return value->get<std::uint64_t>();
}

}  // namespace velmar::commands
