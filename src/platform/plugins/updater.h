// The update check and install: a release description fetched over HTTPS, a
// newer version's executable downloaded, its minisign signature verified
// against the compiled-in key, and only then moved over the installed one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/config.h"

namespace velmar::platform::updater {

// The platform entry of the release description that this build installs.
std::string_view platform_target();

// The downloads this process is writing beside the executable: a check
// removes the temporaries that earlier processes left (ended mid-download),
// never one of these, and the quit path removes these too.
class DownloadTemporaries {
 public:
  static DownloadTemporaries& shared();

  struct Created {
    int fd;
    std::filesystem::path path;
  };
  // Creates the download's file, ".{name}.update-XXXXXX" beside `install`,
  // and keeps it; its descriptor and path, or errno (ECANCELED once abandoned).
  std::expected<Created, int> create(const std::filesystem::path& install);
  // The file is gone or installed: no longer this process's.
  void release(const std::filesystem::path& path);
  // Removes this user's regular files of that name beside `install` that
  // this process is not writing; how many went.
  std::size_t remove_stale(const std::filesystem::path& install);
  // Removes every download being written; none starts after.
  void abandon();

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> active_;
  bool abandoned_ = false;
};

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

struct Update {
  std::string version;
  std::string body;
  std::optional<std::string> date;
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

// -1, 0 or 1 by SemVer precedence (build metadata ignored).
int compare_versions(const app_config::SemVer& a, const app_config::SemVer& b);

// Reads the release description; nothing when its version is not newer.
std::expected<std::optional<Update>, std::string> parse_release(std::string_view json,
                                                                const Settings& settings);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// `base64_file` is the Base64 of the whole public-key file (comment line and key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Verifies `file` (read in chunks) against the Base64 of its .minisig file:
// the key id, the signature (legacy or pre-hashed) and the trusted comment's
// global signature.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file,
                                                  std::string_view signature_base64,
                                                  const PublicKey& key);

// GETs the release description, after removing the downloads that earlier
// processes left. Nothing for 204 or an older version.
std::expected<std::optional<Update>, std::string> check(const Settings& settings);

// Progress as the page hears it: "Started" {contentLength}, "Progress"
// {chunkLength}, "Finished".
using Progress = std::function<void(std::string_view event, const nlohmann::json& data)>;

// Downloads beside the installed executable, verifies, replaces it
// atomically. Any failure leaves the installed file as it was and removes
// the download.
std::expected<void, std::string> download_and_install(const Settings& settings,
                                                      const Update& update,
                                                      const Progress& progress);

}  // namespace velmar::platform::updater
