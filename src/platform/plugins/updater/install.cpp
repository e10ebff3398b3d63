// The install step: download, verify, move over the installed executable.
#include "platform/plugins/updater/install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/files.h"
#include "platform/plugins/updater/https_fetch.h"
#include "platform/plugins/updater/minisign.h"

namespace velmar::platform::updater {

std::expected<void, std::string> download_and_install(const Settings& settings,
                                                      const Update& update,
                                                      const Progress& progress) {
  // The key is parsed first, so a bad configured key fails before any file is created.
  const auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  const auto dir = settings.install.parent_path();
  // The download is created in the install directory so that the final std::rename stays on one
  // filesystem. Any early return below drops download, which removes the file.
  auto download = settings.temporaries->create(settings.install);
  if (!download) {
    return std::unexpected(fmt::format("cannot create the download in {}: {}", dir.string(),
                                       os::os_error_text(download.error())));
  }
  os::File& file = download->file();

  bool started = false;
  // Emits Started once: on the first 200 chunk with its announced length, or at the end with 0 if
  // no chunk arrived.
  const auto start = [&](std::int64_t length) {
    if (started) return;
    started = true;
    progress("Started", nlohmann::json{{"contentLength", length >= 0 ? nlohmann::json(length)
                                                                     : nlohmann::json(nullptr)}});
  };
  Fetch request;
  request.limit = settings.max_artifact_bytes;
  request.sink = [&](std::string_view chunk, std::int64_t length) {
    start(length);
    if (!file.write_all(chunk)) return false;
    progress("Progress", nlohmann::json{{"chunkLength", chunk.size()}});
    return true;
  };
  auto result = fetch(update.url, settings, request);
  if (!result) return std::unexpected(result.error());
  if (result->status != 200) {
    return std::unexpected(fmt::format("the download server answered HTTP {}", result->status));
  }
  start(0);
  // Synced and closed before verifying, so a write error surfaces here and the signature check
  // reads what reached the file.
  auto written = file.sync();
  if (written) written = file.close();
  if (!written) {
    return std::unexpected(
        fmt::format("cannot write the download: {}", os::os_error_text(written.error())));
  }
  progress("Finished", nlohmann::json::object());

  // Reads the closed file back from its path, so the bytes on disk are what gets checked.
  if (auto verified = verify_signature(download->path(), update.signature, *key); !verified) {
    return std::unexpected(verified.error());
  }
  struct stat installed {};
  // Uses the installed file's permission bits plus owner execute, so 0644 becomes 0744. 0755 is
  // used only when the installed file cannot be stat'ed.
  mode_t mode = 0755;
  if (::stat(settings.install.c_str(), &installed) == 0) {
    mode = (installed.st_mode & 07777) | S_IXUSR;
  }
  if (::chmod(download->path().c_str(), mode) != 0) {
    return std::unexpected(
        fmt::format("cannot make the download executable: {}", os::os_error_text(errno)));
  }
  if (std::rename(download->path().c_str(), settings.install.c_str()) != 0) {
    return std::unexpected(
        fmt::format("cannot replace {}: {}", settings.install.string(), os::os_error_text(errno)));
  }
  // Called only after the rename, so dropping download no longer removes what is now the installed
  // executable.
  download->installed();
  // The rename itself must reach the disk, or a crash could bring the old file back.
  if (auto folder = os::open_file(dir, os::OpenOptions::read())) (void)folder->sync();
  return {};
}

}  // namespace velmar::platform::updater
