// Shared by the crash tests: a log directory of its own per test (the crash
// directory is its "crash" folder) and readers for what lands there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostics/crash_reports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::testing {

class CrashDirTest : public ::testing::Test {
 protected:
  CrashDirTest()
      : env_{{"VELMAR_LOG_DIR", (dir_ / "logs").native()}, {"VI_VIVUROVAD_LOG_DIR", std::nullopt}} {
    diagnostics::quitting_flag().store(false);
  }
  ~CrashDirTest() override { diagnostics::quitting_flag().store(false); }

  std::filesystem::path log_dir() const { return dir_ / "logs"; }
  std::filesystem::path crash_dir() const { return dir_ / "logs" / "crash"; }
  std::filesystem::path marker() const { return crash_dir() / "session.lock"; }

  // Writes a file into the crash directory (created as needed).
  std::filesystem::path put(const std::string& name, std::string_view bytes) const {
    return dir_.write(std::filesystem::path("logs") / "crash" / name, bytes);
  }

  // File names in the crash directory, sorted by their bytes.
  std::vector<std::string> crash_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(crash_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every line of the event log, parsed.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> lines;
    const std::string text = read_file(log_dir() / "shell-events.jsonl");
    std::size_t pos = 0;
    for (std::size_t feed; (feed = text.find('\n', pos)) != std::string::npos; pos = feed + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(pos, feed - pos)));
    }
    return lines;
  }

  std::vector<nlohmann::json> events_named(const std::string& name) const {
    std::vector<nlohmann::json> found;
    for (auto& line : events()) {
      if (line.value("event", "") == name) found.push_back(line);
    }
    return found;
  }

  TempDir dir_{"velmar-crash"};
  ScopedEnv env_;
};

}  // namespace velmar::testing
