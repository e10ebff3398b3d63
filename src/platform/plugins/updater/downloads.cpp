// The downloads this process is writing beside the executable.
#include "platform/plugins/updater/downloads.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmar::platform::updater {
namespace {

// Names downloads as hidden files after the executable, so "app" gives ".app.update-";
// remove_stale finds leftovers by this prefix plus six characters.
std::string download_prefix(const std::filesystem::path& install) {
  return fmt::format(".{}.update-", install.filename().string());
}
constexpr std::size_t kTempSuffixLength = 6;  // as TemporaryFile names them

}  // namespace

// A Download with an empty path does nothing here. Otherwise the file is removed by replacing
// file_ with an empty TemporaryFile, and its path then leaves the owner's active list.
DownloadTemporaries::Download::~Download() {
  if (path().empty()) return;
  const std::filesystem::path path = file_.path();
  file_ = os::TemporaryFile();  // removes it
  owner_->release(path);
}

// Called once the file has become the executable: it leaves the active list, so abandon will not
// delete it, and file_ is told to keep it.
void DownloadTemporaries::Download::installed() {
  owner_->release(file_.path());
  file_.keep();
}

DownloadTemporaries& DownloadTemporaries::shared() {
  // Never destroyed: the quit path may use it after static destruction began.
  static auto* temporaries = new DownloadTemporaries;
  return *temporaries;
}

// Fails with ECANCELED after abandon. Otherwise the file is created beside the executable and
// recorded as active under the lock before the Download is handed out, so remove_stale never sees
// it as stale.
std::expected<DownloadTemporaries::Download, int> DownloadTemporaries::create(
    const std::filesystem::path& install) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return std::unexpected(ECANCELED);
  auto created = os::TemporaryFile::create(install.parent_path(), download_prefix(install));
  if (!created) return std::unexpected(created.error());
  active_.push_back(created->path());
  return Download(std::move(*created), *this);
}

void DownloadTemporaries::release(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  std::erase(active_, path);
}

std::size_t DownloadTemporaries::remove_stale(const std::filesystem::path& install) {
  const std::string prefix = download_prefix(install);
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(install.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixLength) continue;
    if (std::find(active_.begin(), active_.end(), it->path()) != active_.end()) continue;
    // Only what a download of this user left: no link, folder or other's file.
    struct stat st {};
    // lstat does not follow links, so a link named like a download is skipped and not deleted.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Runs at exit. It deletes every active download and refuses any later create.
void DownloadTemporaries::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  for (const auto& path : active_) ::unlink(path.c_str());
  active_.clear();
}

}  // namespace velmar::platform::updater
