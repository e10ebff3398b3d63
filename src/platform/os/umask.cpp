/*
 * Saves the starting umask once and adds 077 to it; restore_user_umask puts the saved value back.
 */
#include "platform/os/umask.h"

#include <sys/stat.h>

#include <atomic>

namespace velmar::platform::os {

namespace {
// -1 until `keep_created_files_private` has run.
std::atomic<int> g_user_umask{-1};
}  // namespace

void keep_created_files_private() {
  // umask can only be read by setting it, so 077 goes in first.
  const mode_t user = ::umask(077);
  ::umask(user | 077);
  g_user_umask.store(static_cast<int>(user));
}

void restore_user_umask() noexcept {
  const int user = g_user_umask.load();
  if (user >= 0) ::umask(static_cast<mode_t>(user));
}

}  // namespace velmar::platform::os
