// The release description: the JSON document the endpoint answers with (a
// version, notes, and per platform a download and its signature), how it is
// read, and the check that fetches it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plugins/updater/settings.h"

namespace velmar::platform::updater {

// The platform entry of the release description that this build installs.
std::string_view platform_target();

struct Update {
  std::string version;
  std::string body;
  std::optional<std::string> date;
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

// Reads the release description; nothing when its version is not newer.
std::expected<std::optional<Update>, std::string> parse_release(std::string_view json,
                                                                const Settings& settings);

// GETs the release description, after removing the downloads that earlier
// processes left. Nothing for 204 or an older version.
std::expected<std::optional<Update>, std::string> check(const Settings& settings);

}  // namespace velmar::platform::updater
