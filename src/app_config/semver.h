// Semantic versions: the package's own, and those a release description
// names. Reading, writing and ordering them by SemVer 2.0.0's rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::app_config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none

  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// -1, 0 or 1 by SemVer precedence (build metadata ignored).
int compare_versions(const SemVer& a, const SemVer& b);

// A decimal number as a version's parts are written: digits only, no leading
// zero. A URL's port is read by the same rule.
std::optional<std::uint64_t> parse_number(std::string_view s);

}  // namespace velmar::app_config
