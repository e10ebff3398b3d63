// The running engine: the exit watcher, stop, restart and the record query.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "engine/engine_state.h"
#include "platform/app.h"

namespace velmar::engine {

inline constexpr std::chrono::milliseconds kWatchPeriod{2'000};
inline constexpr std::string_view kEngineNotRunning = "engine not running";

// A thread body, one per successful start. Every 2 s it checks the stored
// child; an exit found while the shell is not quitting is reported once
// (crash report, event-log line, "engine-died" to the page). `app` must
// outlive the thread (the application handle lives as long as the process).
void watch_engine_exit(platform::AppHandle& app);

// Takes the child out (so no watcher reports its end), kills and reaps it,
// clears the record and deletes engine-runtime.json. Never fails.
void stop_engine(platform::AppHandle& app);

// stop_engine, then start_engine.
std::expected<EngineInfo, std::string> restart_engine(platform::AppHandle& app);

// The stored record, or "engine not running". The process is not looked at.
std::expected<EngineInfo, std::string> get_engine_info(platform::AppHandle& app);

}  // namespace velmar::engine
