// The downloads this process is writing beside the executable: each one's
// file, and the record that keeps a check (or the quit path) from removing
// the wrong ones.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/os/files.h"

namespace velmar::platform::updater {

// A check removes the temporaries that earlier processes left (ended
// mid-download), never one of these, and the quit path removes these too.
class DownloadTemporaries {
 public:
  static DownloadTemporaries& shared();

  // A download being written; removed, and no longer this process's, when
  // dropped unless installed.
  class Download {
   public:
    Download(Download&& other) noexcept = default;
    Download& operator=(Download&&) = delete;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();

    os::File& file() { return file_.file(); }
    const std::filesystem::path& path() const { return file_.path(); }
    // Moved over the installed file: it stays, and is no longer this process's.
    void installed();

   private:
    friend DownloadTemporaries;
    Download(os::TemporaryFile file, DownloadTemporaries& owner)
        : file_(std::move(file)), owner_(&owner) {}
    os::TemporaryFile file_;
    DownloadTemporaries* owner_;
  };

  // Creates the download's file, ".{name}.update-XXXXXX" beside `install`,
  // and keeps it; or errno (ECANCELED once abandoned).
  std::expected<Download, int> create(const std::filesystem::path& install);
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

}  // namespace velmar::platform::updater
