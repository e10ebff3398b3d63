// A test fixture around the fake engine: temporary directories for the
// application data, resources and logs, the fake engine's knobs, and readers
// for what it and the supervisor leave behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostics/crash_reports.h"
#include "engine/engine_control.h"
#include "engine/engine_state.h"
#include "engine_test_support.h"

namespace velmar::testing {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    for (const char* name :
         {"VELMAR_ENGINE_BIN", "VI_VIVUROVAD_ENGINE_BIN", "FAKE_ENGINE_STDOUT",
          "FAKE_ENGINE_STDERR", "FAKE_ENGINE_LISTEN_DELAY", "FAKE_ENGINE_LISTEN_HOST",
          "FAKE_ENGINE_EXIT_AFTER", "FAKE_ENGINE_EXIT_CODE", "FAKE_ENGINE_VERSION_EXIT",
          "OLLAMA_CONTEXT_LENGTH"}) {
      env_.unset(name);
    }
    env_.set("VELMAR_LOG_DIR", (dir_ / "logs").native());
    env_.set("FAKE_ENGINE_RECORD", record_file().native());
    // Nothing outside the test is found through the program search.
    std::filesystem::create_directories(dir_ / "empty-path");
    env_.set("PATH", path_with(dir_ / "empty-path"));
  }

  ~EngineFixture() override {
    for (EngineApp* engine : used_) engine::stop_engine(engine->app);
  }

  // A fake application whose supervisor waits on `clock` (the real clock when null).
  EngineApp& new_engine_app(std::unique_ptr<time::Clock> clock = nullptr) {
    EngineApp& engine = make_engine_app(std::move(clock));
    engine.app.app_data_dir_ = dir_ / "data";
    engine.app.resource_dir_ = dir_ / "resources";
    used_.push_back(&engine);
    return engine;
  }

  void use_fake_engine() { env_.set("VELMAR_ENGINE_BIN", kFakeEngine.native()); }

  std::filesystem::path record_file() const { return dir_ / "record.jsonl"; }
  std::filesystem::path event_log() const { return dir_ / "logs" / "shell-events.jsonl"; }
  std::filesystem::path engine_log() const { return dir_ / "logs" / "engine.log"; }
  std::filesystem::path crash_dir() const { return dir_ / "logs" / "crash"; }
  std::filesystem::path runtime_file() const { return dir_ / "data" / "engine-runtime.json"; }

  // The fake engine's runs with this first argument, in order.
  std::vector<nlohmann::json> runs(const std::string& first_arg) const {
    std::vector<nlohmann::json> out;
    for (auto& run : read_json_lines(record_file())) {
      if (!run["argv"].empty() && run["argv"][0] == first_arg) out.push_back(run);
    }
    return out;
  }

  // The shell's own event-log lines named `event`.
  std::vector<nlohmann::json> shell_events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& line : read_json_lines(event_log())) {
      if (line["event"] == event && line["source"] == "shell") out.push_back(line);
    }
    return out;
  }

  std::vector<std::filesystem::path> crash_reports() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(crash_dir(), ec)) {
      out.push_back(entry.path());
    }
    return out;
  }

  static bool process_gone(std::uint32_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
  }

  TempDir dir_{"velmar-engine"};
  ScopedEnv env_;

 private:
  std::vector<EngineApp*> used_;
};

}  // namespace velmar::testing
