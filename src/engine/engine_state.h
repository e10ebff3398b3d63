// Managed state of the engine supervisor: the engine child and where it listens.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.h"
#include "common/time.h"
#include "platform/os/process.h"

namespace velmar::engine {

inline constexpr std::string_view kEngineHost = "127.0.0.1";

// Where the running engine listens; the page receives {"host","port"}.
struct EngineInfo {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const EngineInfo&) const = default;
};

nlohmann::ordered_json engine_info_json(const EngineInfo& info);

// Each field has a lock of its own. Only `start_engine`'s check for a running
// engine holds both, `child` first; everything else takes one at a time, briefly.
struct EngineState {
  explicit EngineState(time::Clock& clock = time::system_clock()) : clock(clock) {}

  // Every wait and period of the engine supervisor goes through this clock.
  time::Clock& clock;

  PoisonMutex child_lock{"engine state"};
  std::optional<platform::os::ChildProcess> child;

  PoisonMutex info_lock{"engine state"};
  std::optional<EngineInfo> info;
};

}  // namespace velmar::engine
