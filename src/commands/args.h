// Taking page arguments the way the bridge does: by key, in table order, with
// a rejection text that names the key, the command and the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::commands {

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> required_string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<bool, std::string> required_bool(std::string_view key) const;
  // A non-negative integer written without fraction: -1, 2.5 and "30" are refused.
  std::expected<std::optional<std::uint64_t>, std::string> optional_count(
      std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace velmar::commands
