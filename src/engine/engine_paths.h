// The engine's folders and files, the runtime record written for the backend,
// and the lookup of an engine shipped in the resource directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace velmar::engine {

inline constexpr std::string_view kEngineHomeDirName = "engine-home";
inline constexpr std::string_view kEngineModelsDirName = "engine-models";
inline constexpr std::string_view kEngineRuntimeFileName = "engine-runtime.json";
inline constexpr std::string_view kEngineLogFileName = "engine.log";
// The installed engine's folder in the application-data directory.
inline constexpr std::string_view kInstalledEngineDirName = "engine";
// The engine executable and its two places inside a folder (Linux names).
inline constexpr std::string_view kEngineProgramName = "ollama";
inline constexpr std::string_view kEngineFolderCandidates[] = {"ollama", "bin/ollama"};
inline constexpr std::string_view kResourceEngineCandidates[] = {"ollama/ollama",
                                                                 "ollama/bin/ollama"};

struct EnginePaths {
  std::filesystem::path home;          // the engine's HOME
  std::filesystem::path models;        // OLLAMA_MODELS and `models_dir`
  std::filesystem::path runtime_file;  // engine-runtime.json
};

// All three directly in the application-data directory, else in the system's
// temporary directory. Resolved afresh on every call; nothing is created.
EnginePaths engine_paths(platform::AppHandle& app);

// log_dir()/engine.log, resolved now.
std::filesystem::path engine_log_path();

// The first of ollama/ollama and ollama/bin/ollama in the resource directory
// that is an existing file other than a directory (links followed).
std::optional<std::filesystem::path> find_resource_engine(platform::AppHandle& app);

// The first of `candidates` joined onto `dir` that is an existing non-directory.
std::optional<std::filesystem::path> first_existing_file(
    const std::filesystem::path& dir, std::span<const std::string_view> candidates);

// True when `path` names an existing file that is not a directory (links followed).
bool is_existing_non_directory(const std::filesystem::path& path);

// The content of engine-runtime.json, for the backend.
struct EngineRuntime {
  std::string host;
  std::uint16_t port = 0;
  std::string models_dir;
  std::uint32_t pid = 0;
  bool operator==(const EngineRuntime&) const = default;
};

// {"host","port","models_dir","pid"} in this order.
nlohmann::ordered_json engine_runtime_json(const EngineRuntime& runtime);
// The file's bytes: compact, no line break at the end.
std::string engine_runtime_text(const EngineRuntime& runtime);

// A JSON object holding each of the four keys exactly once, in any order;
// other keys are skipped. `port` and `pid` whole numbers in their ranges,
// `host` and `models_dir` strings.
std::expected<EngineRuntime, std::string> read_engine_runtime(std::string_view text);

// Deletes a runtime file left by an earlier run when it is valid UTF-8 holding
// a valid record; anything else stays. Never reports; stops no process.
void remove_stale_engine_runtime(platform::AppHandle& app);

}  // namespace velmar::engine
