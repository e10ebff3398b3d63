// Semantic versions: reading, writing and SemVer precedence.
#include "app_config/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace velmar::app_config {
namespace {

// True when s is one or more dot-separated identifiers, each non-empty and made of ASCII letters,
// digits and '-'. With numeric_rules an all-digit identifier may not start with 0 unless it is
// "0": "rc.1" passes, "rc.01", "rc..1" and "1." fail.
bool valid_identifiers(std::string_view s, bool numeric_rules) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rules && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Precedence of two pre-release identifiers: numbers by value, numbers below any other identifier,
// others by byte order.
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
  };
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Without leading zeros a longer digit string is the larger number, so "10" beats "2" without
    // converting either and without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // from_chars alone would accept "007"; this test refuses it while "0" alone passes.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A non-digit stops from_chars early and fails the end test; a value above 2^64 - 1 gives an
  // error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off first at the first '+', then the pre-release at the first '-' of
  // what is left, so "1.0.0-rc-1+b.7" gives pre-release "rc-1" and build "b.7".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false))
      return std::unexpected(fmt::format("invalid build metadata in {:?}", text));
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release, true))
      return std::unexpected(fmt::format("invalid pre-release in {:?}", text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return std::unexpected(fmt::format("version {:?} is not major.minor.patch", text));
    }
    const auto n = parse_number(core.substr(0, dot));
    if (!n) return std::unexpected(fmt::format("invalid number in version {:?}", text));
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  // Empty parts are omitted; parse refuses an empty pre-release or build, so nothing readable is
  // lost.
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // Build metadata never enters the comparison, so two versions differing only in build compare
  // equal here though operator== tells them apart.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  std::vector<std::string> xs, ys;
  const auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = s.find('.', start);
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  xs = split(a.pre_release);
  ys = split(b.pre_release);
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    if (const int c = compare_identifiers(xs[i], ys[i]); c != 0) return c;
  }
  // On an equal common prefix the longer list ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

}  // namespace velmar::app_config
