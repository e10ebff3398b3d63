// Restarting the application: the same quit path as the tray's Quit (children
// stopped, clean exit marked), then, once the process is about to end, the
// installed executable is started again with the same arguments.
#include <atomic>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/relaunch.h"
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
  // process holds the single-instance lock.
  void relaunch() {
    std::vector<std::string> argv = arguments_;
    if (argv.empty()) argv.emplace_back();
    argv[0] = executable_;
    (void)os::start_after_exit(executable_, argv);  // no child: no restart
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
