/*
 * Builds `Error` values and their texts: `last` captures errno, `with_text` replaces the system
 * message, and `text` falls back to the strerror_r message with its number when no replacement was
 * given.
 */
#include "platform/os/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace velmar::platform::os {

Error Error::last(std::string_view attempted) {
  const int code = errno;
  return Error(code, std::string(attempted));
}

Error Error::with_text(int code, std::string attempted, std::string text) {
  Error error(code, std::move(attempted));
  error.text_ = std::move(text);
  return error;
}

std::string Error::text() const {
  // An empty `text_` means no replacement text was given.
  if (!text_.empty()) return text_;
  return os_error_text(code_);
}

std::string Error::describe() const {
  return fmt::format("{}: {}", attempted_, text());
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, and the text may not be in `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  // For ENOENT under glibc this reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", message, code);
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.describe();
}

}  // namespace velmar::platform::os
