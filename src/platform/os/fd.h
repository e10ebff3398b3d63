// The one owner of a raw descriptor in platform/os: files, sockets and pipes
// hold their descriptor through `UniqueFd`, which closes it exactly once.
#pragma once

#include "platform/os/os_error.h"

namespace velmar::platform::os {

// Owns one descriptor (or none, -1) and closes it when dropped. Move-only: a
// moved-from holder owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd` (-1 for none).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, still owned here.
  int get() const { return fd_; }
  // Hands the descriptor over without closing it; the holder then owns nothing.
  int release() noexcept;
  // Closes the held descriptor (a failure ignored) and takes over `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and tells whether the close itself failed (a late write error).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec: a child gets one only when it is put in
// place as one of its standard streams.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> open_pipe();

}  // namespace velmar::platform::os
