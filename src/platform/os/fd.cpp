/*
 * Implements moving, releasing and closing for UniqueFd, and opens pipes whose two close-on-exec
 * ends each go straight into their own UniqueFd.
 */
#include "platform/os/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmar::platform::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
  // The check fd_ != fd stops a reset to the descriptor already held from closing it, which would
  // leave fd_ naming a closed descriptor.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close says; EINTR must not be retried on Linux.
  if (::close(release()) != 0 && errno != EINTR) return std::unexpected(Error::last("close"));
  return {};
}

Result<Pipe> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last("create a pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace velmar::platform::os
