// The GTK run loop: start-up of GTK, work handed to the main thread (at once
// or after a delay), and the loop itself with the quit signals that end it.
// run() and the signal handlers run on the main thread; quit(),
// run_on_main() and run_after() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmar::platform::webkitgtk {

// GTK started (once per process, with the program's names); false without a display.
bool gtk_ready();

// Runs `fn` on the main loop's thread (at once when already there).
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main loop's thread after `delay`.
void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

// The script that hands `event` with `payload` to the page's listeners.
std::string page_event_script(std::string_view event, const nlohmann::json& payload);

class RunLoop {
 public:
  // `on_quit_signal` runs for SIGTERM, SIGINT or SIGHUP while the loop runs.
  explicit RunLoop(std::function<void()> on_quit_signal);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs the loop until quit(); `on_ready` runs first thing inside it.
  // Returns the code given to quit().
  int run(std::function<void()> on_ready);
  // Ends the loop with `code`.
  void quit(int code);
  bool running() const { return running_; }

 private:
  std::function<void()> on_quit_signal_;
  std::atomic<int> exit_code_{0};
  bool running_ = false;
};

}  // namespace velmar::platform::webkitgtk
