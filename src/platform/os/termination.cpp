/*
 * Replaces the quit signals' handlers with one that only stores the signal number, then raises
 * that stored signal again once other handlers exist.
 */
#include "platform/os/termination.h"

#include <signal.h>

#include <initializer_list>

namespace velmar::platform::os {
namespace {

volatile sig_atomic_t g_deferred_signal = 0;

extern "C" void note_termination(int sig) {
  // A later signal overwrites an earlier one; only the last is replayed.
  g_deferred_signal = sig;
}

}  // namespace

void defer_termination_signals() {
  struct sigaction action {};
  action.sa_handler = note_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void replay_deferred_termination() {
  if (const int sig = g_deferred_signal; sig != 0) {
    g_deferred_signal = 0;
    ::raise(sig);
  }
}

}  // namespace velmar::platform::os
