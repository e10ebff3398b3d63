// What an update check and install are told: where the release description
// is, which key signs the releases, what runs now and where it is installed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/plugins/updater/downloads.h"

namespace velmar::platform::updater {

struct Settings {
  std::string endpoint;           // HTTPS URL of the release description
  std::string public_key;         // Base64 of a minisign public-key file
  std::string current_version;    // SemVer of the running application
  std::string target;             // entry in the release's `platforms`
  std::filesystem::path install;  // the executable that an update replaces
  // An extra trust anchor instead of the system's store. The shell never sets
  // it; tests use it to reach a server with a certificate they made.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds check_timeout{30};
  std::size_t max_release_bytes = 1024 * 1024;
  std::size_t max_artifact_bytes = std::size_t{1024} * 1024 * 1024;
  DownloadTemporaries* temporaries = &DownloadTemporaries::shared();
};

}  // namespace velmar::platform::updater
