// A desktop that only writes down what it is asked to open: no file-manager
// service on the session bus, and one default handler, for the types a test
// names, that appends its argument to a log file. For one test's scope.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::testing {

class RecordingDesktop {
 public:
  explicit RecordingDesktop(const std::vector<std::string>& types)
      : env_{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmar-no-bus"},
             {"XDG_CONFIG_HOME", (dir_ / "config").native()},
             {"XDG_DATA_HOME", (dir_ / "data").native()},
             {"XDG_DATA_DIRS", (dir_ / "data").native()},
             {"XDG_CURRENT_DESKTOP", std::nullopt}} {
    const auto recorder =
        dir_.write("recorder.sh", fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", log().string()));
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const auto& type : types) {
      mime_types += type + ";";
      defaults += type + "=velmar-recorder.desktop\n";
    }
    dir_.write("data/applications/velmar-recorder.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=Recorder\nExec={} %u\n"
                           "MimeType={}\n",
                           recorder.string(), mime_types));
    dir_.write("config/mimeapps.list", defaults);
  }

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
  TempDir dir_{"velmar-desktop"};
  ScopedEnv env_;
};

}  // namespace velmar::testing
