// Restarting the application: the same quit path as the tray's Quit (children
// stopped, clean exit marked), then, once the process is about to end, the
// installed executable is started again with the same arguments.
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/plugins/plugins.h"

namespace velmar::platform::plugins {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  void setup(PluginSetup& setup) override {
    // Taken now: once an update has replaced the file, the running image's
    // own path reads "(deleted)".
    executable_ = os::executable_path().string();
    arguments_ = process_arguments();
    quit_ = setup.request_clean_quit();
    setup.operation("process", "restart",
                    [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
                      if (executable_.empty()) {
                        responder.reject("cannot restart: the executable's path is unknown");
                        return;
                      }
                      restart_requested_ = true;
                      // The page may not be there to read it; it is answered anyway.
                      responder.resolve("null");
                      quit_();
                    });
  }

  void on_exit(int) override {
    if (restart_requested_) relaunch();
  }

 private:
  // The new copy must not start before this one has ended: until then this
  // process holds the single-instance lock. So a forked child waits for its
  // parent to be gone, drops every inherited descriptor except the standard
  // three, and only then becomes the new shell. Everything the child runs
  // after the fork is async-signal-safe.
  void relaunch() {
    std::vector<char*> argv;
    argv.push_back(executable_.data());
    for (std::size_t i = 1; i < arguments_.size(); ++i) argv.push_back(arguments_[i].data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child != 0) return;  // the parent ends right after; a failed fork just means no restart

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const timespec step{0, 20 * 1000 * 1000};
    while (getppid() == parent) nanosleep(&step, nullptr);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    os::restore_user_umask();
    execv(argv[0], argv.data());
    _exit(127);
  }

  std::string executable_;
  std::vector<std::string> arguments_;
  std::function<void()> quit_;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace

std::shared_ptr<Plugin> process() {
  return std::make_shared<ProcessPlugin>();
}

}  // namespace velmar::platform::plugins
