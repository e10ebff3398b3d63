/*
 * Tests how diag::resolve_app_paths picks the configuration and log folders from environment
 * variables, copies legacy files into the native folder, sets VELMAR_CONFIG and VELMAR_LOG_DIR,
 * and writes shell-events.jsonl lines, and how diag::copy_dir_files copies a folder's files. Each
 * Case describes a starting environment and file tree plus the expected outcome. run_case builds
 * that tree in a fresh temporary folder, runs the resolution once or more, then checks copied
 * contents, untouched files, absent paths, the two variables and every event line. Paths in a Case
 * carry a {root} placeholder that expand turns into the temporary folder.
 */
#include "diagnostics/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
namespace os = velmar::platform::os;
using nlohmann::json;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

// Every variable the resolution reads or sets; each case starts with all unset.
const char* const kVariables[] = {
    "VELMAR_CONFIG", "VI_VIVUROVAD_CONFIG", "VELMAR_LOG_DIR", "VI_VIVUROVAD_LOG_DIR", "APPDATA",
    "LOCALAPPDATA",  "XDG_CONFIG_HOME",     "HOME",           "USERPROFILE",          "TMPDIR",
};

// APPDATA's app folder under kNativeVars; config.json and the migrated files are expected here.
const std::string kNative = "{root}/appdata/io.velmar.desktop";
// LOCALAPPDATA's log folder under kNativeVars; copied logs and crash reports land here, and it is
// what VELMAR_LOG_DIR is expected to become.
const std::string kNativeLogs = "{root}/local/io.velmar.desktop/logs";
// The legacy folder as HOME/.config gives it when XDG_CONFIG_HOME is unset; files are copied from
// here and never removed.
const std::string kLegacy = "{root}/home/.config/vi-vivurovad";
const std::string kEvents = "shell-events.jsonl";

// Replaces every "{root}" (6 characters) with root. Skipping past the inserted text keeps a root
// that itself contains "{root}" from being expanded again; with root "/tmp/r", "{root}/a" becomes
// "/tmp/r/a".
std::string expand(std::string text, const std::string& root) {
  for (std::size_t pos = 0; (pos = text.find("{root}", pos)) != std::string::npos;) {
    text.replace(pos, 6, root);
    pos += root.size();
  }
  return text;
}

// Expands strings anywhere in a JSON value: arrays and objects are walked recursively, object keys
// are left as they are, and numbers, booleans and null come back unchanged.
json expand(const json& value, const std::string& root) {
  if (value.is_string()) return expand(value.get<std::string>(), root);
  if (!value.is_structured()) return value;
  json out = value;
  for (auto& item : out) item = expand(item, root);
  return out;
}

// One expected line of an event log, compared after its fields go through expand.
struct Event {
  std::string log_dir;  // where the line lands
  std::string event;
  std::string level;
  json fields;
};

// Expected app_paths_resolved line; config_dir and migrated are json so a case can pass nullptr
// for "none", or a count of migrated files.
Event resolved(const std::string& log_dir, json config_dir, const std::string& logged_dir,
               json migrated, const char* source) {
  return {log_dir,
          "app_paths_resolved",
          "info",
          {{"config_dir", std::move(config_dir)},
           {"log_dir", logged_dir},
           {"migrated_files", std::move(migrated)},
           {"source", source}}};
}

// Expected config_migrated line; its target is always the native folder.
Event migrated(const std::string& log_dir, int files, const std::string& from) {
  return {log_dir, "config_migrated", "info", {{"files", files}, {"from", from}, {"to", kNative}}};
}

struct Case {
  const char* name;
  std::vector<std::pair<const char*, std::string>> vars;  // values may use {root}
  std::vector<std::string> files;                         // created with their path as content
  std::vector<std::string> dirs = {};                     // created empty
  // Written after files, so an entry here wins over a legacy file at the same path.
  std::map<std::string, std::string> existing = {};       // native files there before
  // Expected after the run: files with the content of their source ("" for
  // the native file's own), paths that must not exist, variables, events.
  std::map<std::string, std::string> copied = {};
  // Each must not exist after the last run, file or folder.
  std::vector<std::string> absent = {};
  std::optional<std::string> config_var = std::nullopt;
  std::optional<std::string> log_var = std::nullopt;
  std::vector<Event> events = {};
  // With runs above 1, only the last run's variables are checked, while events and files add up
  // over every run.
  int runs = 1;  // later starts begin with the variables as they were at the first
};

// Legacy files for the fuller cases: migrated names, a name that is not migrated, a log in a
// sub-folder and a crash report.
const std::vector<std::string> kFullLegacy = {
    kLegacy + "/config.json",
    kLegacy + "/mcp-tokens.json",
    kLegacy + "/mcp-tools-cache.json",
    kLegacy + "/field-options-decisions.json",
    kLegacy + "/usage-stats.json",
    kLegacy + "/other.json",
    kLegacy + "/logs/backend.log",
    kLegacy + "/logs/sub/inner.log",
    kLegacy + "/crash/crash-20240101-000000000.json",
};

// Maps each name in diag::kMigratedFiles from the native folder back to its legacy source, whose
// path is also its content.
std::map<std::string, std::string> five_files_copied() {
  std::map<std::string, std::string> out;
  for (const auto name : diag::kMigratedFiles) {
    out[kNative + "/" + std::string(name)] = kLegacy + "/" + std::string(name);
  }
  return out;
}

// Adds the top-level log and the crash report, which go under the native log folder with crash
// kept as its own sub-folder; logs/sub/inner.log is deliberately left out.
std::map<std::string, std::string> with_logs(std::map<std::string, std::string> copied) {
  copied[kNativeLogs + "/backend.log"] = kLegacy + "/logs/backend.log";
  copied[kNativeLogs + "/crash/crash-20240101-000000000.json"] =
      kLegacy + "/crash/crash-20240101-000000000.json";
  return copied;
}

// The base environment for most cases; each path sits under root, so nothing reaches the real
// home.
const std::vector<std::pair<const char*, std::string>> kNativeVars = {
    {"APPDATA", "{root}/appdata"},
    {"LOCALAPPDATA", "{root}/local"},
    {"HOME", "{root}/home"},
};

// Appends more after vars. Since run_case sets them in order, a name repeated in more overrides
// the base value.
std::vector<std::pair<const char*, std::string>> plus(
    std::vector<std::pair<const char*, std::string>> vars,
    std::vector<std::pair<const char*, std::string>> more) {
  vars.insert(vars.end(), more.begin(), more.end());
  return vars;
}

// In migrating cases the config_migrated line is expected under APPDATA's logs folder, while the
// app_paths_resolved line goes under LOCALAPPDATA's, unless VELMAR_LOG_DIR was set beforehand.
std::vector<Case> cases() {
  const std::string native_config = kNative + "/config.json";
  const std::string native_app_logs = kNative + "/logs";
  return {
      {.name = "explicit variable",
       .vars = plus(kNativeVars, {{"VELMAR_CONFIG", "{root}/custom/settings.json"}}),
       .files = kFullLegacy,
       .absent = {kNative, kNativeLogs},
       .config_var = "{root}/custom/settings.json",
       .events = {resolved("{root}/custom/logs", "{root}/custom", "{root}/custom/logs", nullptr,
                           "explicit_env")}},
      {.name = "explicit variable by its legacy name",
       .vars = plus(kNativeVars, {{"VI_VIVUROVAD_CONFIG", "{root}/old/config.json"}}),
       .files = kFullLegacy,
       .absent = {kNative, kNativeLogs},
       .events = {resolved("{root}/old/logs", "{root}/old", "{root}/old/logs", nullptr,
                           "explicit_env")}},
      {.name = "explicit variable that is not valid Unicode is still explicit",
       .vars = plus(kNativeVars, {{"VELMAR_CONFIG", "{root}/bad\xff/config.json"}}),
       .files = kFullLegacy,
       .absent = {native_config, kNativeLogs},
       .config_var = "{root}/bad\xff/config.json",
       // The directory rules ignore the value, so the line goes under APPDATA.
       .events = {resolved(native_app_logs, "{root}/bad\xef\xbf\xbd", native_app_logs, nullptr,
                           "explicit_env")}},
      {.name = "explicit variable without a parent",
       .vars = plus(kNativeVars, {{"VELMAR_CONFIG", "/"}}),
       .files = {},
       .config_var = "/",
       .events = {resolved(native_app_logs, nullptr, native_app_logs, nullptr, "explicit_env")}},
      {.name = "no APPDATA",
       .vars = {{"HOME", "{root}/home"}, {"LOCALAPPDATA", "{root}/local"}},
       .files = kFullLegacy,
       .absent = {kNative, kNativeLogs},
       .events =
           {{kLegacy + "/logs", "app_paths_unresolved", "warn", {{"reason", "no_home_dir"}}}}},
      {.name = "native config.json present",
       .vars = kNativeVars,
       .files = kFullLegacy,
       .existing = {{native_config, "native"}},
       .absent = {kNative + "/usage-stats.json", kNativeLogs + "/backend.log"},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {resolved(kNativeLogs, kNative, kNativeLogs, nullptr, "native")}},
      {.name = "legacy with config.json and usage-stats.json only",
       .vars = kNativeVars,
       .files = {kLegacy + "/config.json", kLegacy + "/usage-stats.json"},
       .copied = {{native_config, kLegacy + "/config.json"},
                  {kNative + "/usage-stats.json", kLegacy + "/usage-stats.json"}},
       .absent = {kNative + "/mcp-tokens.json", kNativeLogs + "/crash"},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {migrated(native_app_logs, 2, kLegacy),
                  resolved(kNativeLogs, kNative, kNativeLogs, 2, "native_migrated")}},
      {.name = "full legacy directory, a sub-folder in its logs",
       .vars = kNativeVars,
       .files = kFullLegacy,
       .copied = with_logs(five_files_copied()),
       .absent = {kNative + "/other.json", kNativeLogs + "/sub", kNativeLogs + "/inner.log"},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {migrated(native_app_logs, 5, kLegacy),
                  resolved(kNativeLogs, kNative, kNativeLogs, 5, "native_migrated")}},
      {.name = "unreadable legacy config.json migrates at every start",
       .vars = kNativeVars,
       .files = {kLegacy + "/usage-stats.json"},
       .dirs = {kLegacy + "/config.json"},
       .copied = {{kNative + "/usage-stats.json", kLegacy + "/usage-stats.json"}},
       .absent = {native_config},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {migrated(native_app_logs, 1, kLegacy),
                  resolved(kNativeLogs, kNative, kNativeLogs, 1, "native_migrated"),
                  migrated(native_app_logs, 1, kLegacy),
                  resolved(kNativeLogs, kNative, kNativeLogs, 1, "native_migrated")},
       .runs = 2},
      {.name = "no LOCALAPPDATA",
       .vars = {{"APPDATA", "{root}/appdata"}, {"HOME", "{root}/home"}},
       .files = kFullLegacy,
       .copied = five_files_copied(),
       .absent = {native_app_logs + "/backend.log", native_app_logs + "/crash", "{root}/local"},
       .config_var = native_config,
       .events = {migrated(native_app_logs, 5, kLegacy),
                  resolved(native_app_logs, kNative, native_app_logs, 5, "native_migrated")}},
      {.name = "XDG_CONFIG_HOME names the legacy directory's folder",
       .vars = plus(kNativeVars, {{"XDG_CONFIG_HOME", "{root}/xdg"}}),
       .files = {"{root}/xdg/vi-vivurovad/config.json", kLegacy + "/usage-stats.json"},
       .copied = {{native_config, "{root}/xdg/vi-vivurovad/config.json"}},
       .absent = {kNative + "/usage-stats.json"},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {migrated(native_app_logs, 1, "{root}/xdg/vi-vivurovad"),
                  resolved(kNativeLogs, kNative, kNativeLogs, 1, "native_migrated")}},
      {.name = "native directory that cannot be created",
       .vars = kNativeVars,
       .files = {kLegacy + "/config.json", kNative},  // a file where the folder should be
       .absent = {kNativeLogs + "/backend.log"},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {resolved(kNativeLogs, kNative, kNativeLogs, nullptr, "native")}},
      {.name = "log directory set from outside takes the migration line",
       .vars = plus(kNativeVars, {{"VELMAR_LOG_DIR", "{root}/outside"}}),
       .files = {kLegacy + "/config.json"},
       .copied = {{native_config, kLegacy + "/config.json"}},
       .config_var = native_config,
       .log_var = kNativeLogs,
       .events = {migrated("{root}/outside", 1, kLegacy),
                  resolved(kNativeLogs, kNative, kNativeLogs, 1, "native_migrated")}},
  };
}

// Parses each newline-terminated line as one JSON value; a trailing piece without a newline is
// ignored, and an empty file gives no lines.
std::vector<json> lines_of(const fs::path& log) {
  std::vector<json> out;
  const std::string text = read_file(log);
  std::size_t pos = 0;
  for (std::size_t feed; (feed = text.find('\n', pos)) != std::string::npos; pos = feed + 1) {
    out.push_back(json::parse(text.substr(pos, feed - pos)));
  }
  return out;
}

// Sets up one case, runs the resolution c.runs times, and checks everything the case expects.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir("velmar-migration");
  const std::string root = dir.path().string();
  ScopedEnv env;
  // Clearing every variable first keeps the host's environment out; TMPDIR is redirected too, so
  // temporary files stay inside the case's folder.
  for (const char* name : kVariables) env.unset(name);
  env.set("TMPDIR", (dir / "tmp").native());
  for (const auto& [name, value] : c.vars) env.set(name, expand(value, root));
  // Each file holds its own expanded path, so a copy can be matched to the file it came from by
  // reading it.
  for (const auto& file : c.files) dir.write(expand(file, root), expand(file, root));
  for (const auto& d : c.dirs) fs::create_directories(expand(d, root));
  for (const auto& [path, content] : c.existing) dir.write(expand(path, root), content);

  for (int run = 0; run < c.runs; ++run) {
    // Destroyed at the end of each iteration, it undoes what this run set, so VELMAR_CONFIG and
    // VELMAR_LOG_DIR set by one run are not seen by the next.
    ScopedEnv start;  // what the variables were when this start began
    start.unset("VELMAR_CONFIG");
    start.unset("VELMAR_LOG_DIR");
    for (const auto& [name, value] : c.vars) start.set(name, expand(value, root));
    diag::resolve_app_paths();
    // Earlier runs only add files and events; the variable checks below apply to the last run.
    if (run + 1 < c.runs) continue;

    // Checked before `start` puts the variables back.
    EXPECT_EQ(os::env_raw("VELMAR_CONFIG"), c.config_var
                                                ? std::optional(expand(*c.config_var, root))
                                                : std::optional<std::string>());
    EXPECT_EQ(os::env_raw("VELMAR_LOG_DIR"),
              c.log_var ? std::optional(expand(*c.log_var, root)) : std::optional<std::string>());
  }

  // A target reads as the path of its source because of how files were written above.
  for (const auto& [target, source] : c.copied) {
    EXPECT_EQ(read_file(expand(target, root)), expand(source, root)) << target;
  }
  for (const auto& [path, content] : c.existing) {
    EXPECT_EQ(read_file(expand(path, root)), content) << "left as it was";
  }
  for (const auto& path : c.absent) {
    EXPECT_FALSE(fs::exists(expand(path, root))) << path;
  }
  // Migration copies: every legacy file still holds its original content.
  for (const auto& file : c.files) {
    EXPECT_EQ(read_file(expand(file, root)), expand(file, root)) << "the legacy side is kept";
  }

  // Every event log that lines were expected in holds exactly those lines.
  std::map<std::string, std::vector<json>> expected;
  // Groups expected lines by the folder whose shell-events.jsonl must hold them, with source
  // always "shell".
  for (const auto& e : c.events) {
    expected[expand(e.log_dir, root)].push_back({{"event", e.event},
                                                 {"fields", expand(e.fields, root)},
                                                 {"level", e.level},
                                                 {"source", "shell"}});
  }
  // Each line's ts is checked for a millisecond UTC timestamp and then dropped, so the rest
  // compares exactly. Dumping both sides compares object keys without regard to order, but line
  // order must match.
  for (const auto& [log_dir, lines] : expected) {
    auto actual = lines_of(fs::path(log_dir) / kEvents);
    for (auto& line : actual) {
      // A line without ts yields "", which fails the match.
      EXPECT_TRUE(std::regex_match(line.value("ts", ""),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
      line.erase("ts");
    }
    EXPECT_EQ(json(actual).dump(), json(lines).dump()) << log_dir;
  }
  // Counts lines in every shell-events.jsonl under the temporary folder, so a line written to a
  // folder the case did not name shows up as a surplus.
  std::size_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() == kEvents) total += lines_of(entry.path()).size();
  }
  EXPECT_EQ(total, c.events.size()) << "no event line elsewhere";
}

TEST(ResolveAppPaths, Cases) {
  for (const auto& c : cases()) run_case(c);
}

// A migrated token file that was owner read/write only keeps exactly those permissions in the
// native folder.
TEST(ResolveAppPaths, TokenFileStaysOwnerOnly) {
  TempDir dir("velmar-migration");
  ScopedEnv env;
  for (const char* name : kVariables) env.unset(name);
  env.set("APPDATA", (dir / "appdata").native());
  env.set("HOME", (dir / "home").native());
  const auto legacy = dir / "home" / ".config" / "vi-vivurovad";
  // A legacy config.json is written alongside so the copy is attempted.
  dir.write(legacy / "config.json", "{}");
  dir.write(legacy / "mcp-tokens.json", "tokens");
  fs::permissions(legacy / "mcp-tokens.json", fs::perms::owner_read | fs::perms::owner_write);
  diag::resolve_app_paths();
  const auto copied = dir / "appdata" / "io.velmar.desktop" / "mcp-tokens.json";
  EXPECT_EQ(read_file(copied), "tokens");
  EXPECT_EQ(fs::status(copied).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Only regular files at the top level are copied: the sub-folder and the symlink are skipped, a
// name that is not valid Unicode is kept, a file already in the target is overwritten, and others
// there are left alone.
TEST(CopyDirFiles, FilesOnlyReplacingWhatIsThere) {
  TempDir dir("velmar-copy");
  dir.write("from/a.log", "a");
  dir.write("from/b\xff.log", "not unicode");
  dir.write("from/sub/c.log", "c");
  dir.write("to/deep/a.log", "old a");
  dir.write("to/deep/keep.log", "kept");
  fs::create_symlink(dir / "from" / "a.log", dir / "from" / "link.log");
  diag::copy_dir_files(dir / "from", dir / "to" / "deep");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "to" / "deep")) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.log", "b\xff.log", "keep.log"}));
  EXPECT_EQ(read_file(dir / "to" / "deep" / "a.log"), "a");
  EXPECT_EQ(read_file(dir / "to" / "deep" / "b\xff.log"), "not unicode");
  EXPECT_EQ(read_file(dir / "to" / "deep" / "keep.log"), "kept");
}

// Missing parents of the target are created as well.
TEST(CopyDirFiles, CreatesTheTargetWithItsParents) {
  TempDir dir("velmar-copy");
  dir.write("from/a.log", "a");
  diag::copy_dir_files(dir / "from", dir / "x" / "y" / "z");
  EXPECT_EQ(read_file(dir / "x" / "y" / "z" / "a.log"), "a");
}

// A source that is missing, or is a file rather than a folder, leaves the target uncreated.
TEST(CopyDirFiles, UnreadableSourceCreatesNothing) {
  TempDir dir("velmar-copy");
  diag::copy_dir_files(dir / "missing", dir / "to");
  dir.write("file", "not a folder");
  diag::copy_dir_files(dir / "file", dir / "to");
  EXPECT_FALSE(fs::exists(dir / "to"));
}

}  // namespace
