// Bringing the engine up: executable lookup, port, folders, environment,
// spawn, readiness wait, and recording the running engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "engine/engine_state.h"
#include "platform/app.h"

namespace velmar::engine {

inline constexpr std::chrono::milliseconds kReadinessLimit{10'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{200};
inline constexpr std::chrono::milliseconds kReadinessPause{150};
// How long `ollama --version` may run before the search-path probe counts as failed.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{5'000};
inline constexpr std::chrono::milliseconds kVersionProbePoll{20};
inline constexpr std::size_t kFailureTailLines = 15;
inline constexpr std::uint64_t kMaxContextLength = 4'294'967'295u;

inline constexpr std::string_view kBinaryNotFound = "the built-in AI engine binary was not found";
inline constexpr std::string_view kNoFreePort = "no free local port for the engine";

// The engine to run: what is handed to the process start, and how it is logged.
struct EngineExecutable {
  std::string program;  // a path, or the bare name that the program search resolves
  std::string display;  // the executable as text, for the event log
  // Why it may not run (another user could have put it there), or empty.
  std::string refused;
};

// Starts the engine and waits until it listens, or answers the record of the
// one already running. Blocks the calling thread up to about 10 s (plus the
// search-path probe when it runs).
std::expected<EngineInfo, std::string> start_engine(platform::AppHandle& app);

// The candidates in order: VELMAR_ENGINE_BIN, the resource directory, the
// installed `engine` folder, and `ollama` on the search path when
// `ollama --version` ends with code 0 within the time limit. One found in the
// installed folder comes with the reason it may not run when someone else
// could have planted it there (see platform/os/trust.h).
std::optional<EngineExecutable> find_engine_executable(platform::AppHandle& app);

// True when `ollama --version` could be started and ended with exit code 0
// within kVersionProbeLimit on `clock`.
bool engine_on_search_path(time::Clock& clock);

// OLLAMA_CONTEXT_LENGTH from the text of config.json: `llm`.`engine_context_length`
// when it is a whole JSON number without sign, fraction or exponent that fits in
// 64 bits and is not 0, lowered to at most 4294967295.
std::optional<std::string> context_length_from_config(std::string_view config_text);

// The same read from config.json in the application-data directory; nothing
// when that directory cannot be resolved or the file cannot be read as UTF-8.
std::optional<std::string> engine_context_length(platform::AppHandle& app);

// The last `n` lines of `text` joined with "\n": a CR before a LF is dropped and
// a final LF does not open an empty last line.
std::string last_lines(std::string_view text, std::size_t n);

}  // namespace velmar::engine
