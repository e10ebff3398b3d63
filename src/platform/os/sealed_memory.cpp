/*
 * Puts bytes into an anonymous memory file and seals it, and reads such a file back whole.
 * sealed_memory sizes the file, fills it with positional writes, and only then adds the seals;
 * read_memory takes the length from fstat and reads from offset 0, independent of the descriptor's
 * file position.
 */
#include "platform/os/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmar::platform::os {
namespace {

// F_SEAL_SEAL stops any later change to the seal set itself, so the other three cannot be lifted
// by whoever receives the descriptor.
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

Result<UniqueFd> sealed_memory(std::string_view name, std::string_view bytes) {
  UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.is_open()) return std::unexpected(Error::last("create a memory file"));
  // Sized first, so the file's pages are taken in one go, not grown by each write.
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    return std::unexpected(Error::last("size a memory file"));
  }
  std::size_t written = 0;
  // Each write names its offset, so a short write resumes exactly where it stopped; a result of 0
  // counts as failure rather than looping forever.
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::last("write a memory file"));
    written += static_cast<std::size_t>(n);
  }
  // Sealing must come last: once F_SEAL_WRITE is set, the writes above would be refused.
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) {
    return std::unexpected(Error::last("seal a memory file"));
  }
  return fd;
}

Result<std::string> read_memory(const UniqueFd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(Error::last("examine a memory file"));
  std::string bytes;
  bytes.resize_and_overwrite(
      static_cast<std::size_t>(status.st_size), [&](char* data, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
          const ssize_t n = ::pread(fd.get(), data + got, size - got, static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        return got;
      });
  // A read that ended early leaves the string shorter than st_size, which is reported as failure.
  if (bytes.size() != static_cast<std::size_t>(status.st_size)) {
    return std::unexpected(Error::last("read a memory file"));
  }
  return bytes;
}

}  // namespace velmar::platform::os
