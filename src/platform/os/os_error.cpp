#include "platform/os/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace velmar::platform::os {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, and the text may not be in `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

}  // namespace velmar::platform::os
