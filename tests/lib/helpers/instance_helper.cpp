// A second process for the single-instance tests.
//   hold                         prints "ready", then stays alive for a minute
//   lock DIR MARKER GO DONE      waits for the file GO, takes the lock in DIR and
//                                prints "locked", "another" or "error: ...";
//                                a holder keeps the lock until the file DONE exists
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "lib/instance.h"

namespace {

using namespace std::chrono_literals;

// Polls for a file for at most 30 s.
void wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 30'000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(1ms);
  }
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold") {
    say("ready");
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "lock" && argc == 6) {
    wait_for_file(argv[4]);
    auto outcome = velmar::lib::acquire_instance_lock(argv[2], argv[3]);
    if (std::holds_alternative<velmar::lib::InstanceLocked>(outcome)) {
      say("locked");
      wait_for_file(argv[5]);
    } else if (std::holds_alternative<velmar::lib::AnotherInstance>(outcome)) {
      say("another");
    } else {
      say("error: " + std::get<velmar::lib::InstanceLockError>(outcome).error);
    }
    return 0;
  }
  std::fputs("usage: hold | lock DIR MARKER GO DONE\n", stderr);
  return 2;
}
