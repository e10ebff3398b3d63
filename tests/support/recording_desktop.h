// A desktop that only writes down what it is asked to open: no file-manager
// service on the session bus, and one default handler, for folders, text
// files, shell scripts and mail links, that appends its argument to this
// object's log. For one test's scope.
//
// GLib reads the XDG folders once per process, and GIO then watches them from
// a thread of its own until the process ends; so the desktop itself is one set
// of files made by the build (tests/support/CMakeLists.txt) that no test
// changes or removes, and only the log belongs to the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/recording_desktop_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::testing {

class RecordingDesktop {
 public:
  RecordingDesktop()
      : env_{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmar-no-bus"},
             {"XDG_CONFIG_HOME", (desktop() / "config").native()},
             {"XDG_DATA_HOME", (desktop() / "data").native()},
             {"XDG_DATA_DIRS", (desktop() / "data").native()},
             {"XDG_CURRENT_DESKTOP", std::nullopt},
             {"VELMAR_TEST_OPENED_LOG", log().native()}} {}

  std::filesystem::path log() const { return dir_ / "opened.log"; }

  // What the handler was asked to open, once it has run or the limit has passed.
  std::string opened(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(log()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(log());
  }

 private:
  static std::filesystem::path desktop() { return kRecordingDesktopDir; }

  TempDir dir_{"velmar-desktop"};
  ScopedEnv env_;
};

}  // namespace velmar::testing
