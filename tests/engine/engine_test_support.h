// Shared pieces of the engine tests: a fake application with EngineState, a
// clock that runs faster than real time, and readers for the files the
// supervisor writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "engine/engine_state.h"
#include "platform/os/env.h"
#include "support/fake_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::testing {

inline const std::filesystem::path kFakeEngineDir = VELMAR_FAKE_ENGINE_DIR;
inline const std::filesystem::path kFakeEngine = kFakeEngineDir / "ollama";

// Real time, reported `factor` times faster: a 10 s limit passes in 10/factor s
// of real time while real processes keep their own pace.
class ScaledClock final : public time::Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  time_point now() override {
    const auto real = std::chrono::steady_clock::now();
    return origin_ + (real - origin_) * factor_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration / factor_);
  }

 private:
  const int factor_;
  const time_point origin_;
};

// Detached supervisor threads may still look at the application, its state
// and its clock after a test ends, so those live until the process ends
// (held from a global, which leak checkers count as reachable).
struct EngineApp {
  std::unique_ptr<time::Clock> clock;
  FakeAppHandle app;
};

inline EngineApp& make_engine_app(std::unique_ptr<time::Clock> clock) {
  static auto* keep = new std::vector<std::unique_ptr<EngineApp>>();
  static std::mutex mutex;
  auto owned = std::make_unique<EngineApp>();
  owned->clock = std::move(clock);
  owned->app.manage(
      std::make_shared<engine::EngineState>(owned->clock ? *owned->clock : time::system_clock()));
  std::lock_guard lock(mutex);
  keep->push_back(std::move(owned));
  return *keep->back();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_lines(path)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Polls `done` every 20 ms for up to `limit` of real time.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::string path_with(const std::filesystem::path& dir) {
  const auto current = platform::os::env_raw("PATH");
  return dir.native() + (current ? ":" + *current : "");
}

}  // namespace velmar::testing
