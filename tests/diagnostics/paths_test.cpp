/*
 * Checks the path rules in diagnostics/paths.h against the environment: each case unsets every
 * variable the rules read, sets its own, then compares config_dir, log_dir, crash_dir,
 * native_log_dir and env_var_with_legacy_prefix with expected strings. ScopedEnv holds each case's
 * changes only for that case's scope, so settings cannot leak from one case into the next. Further
 * tests show that results follow the current environment, not a cached one, how home_dir falls
 * back to the user database, and how path_parent drops the last component.
 */
#include "diagnostics/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using velmar::testing::ScopedEnv;

// Every variable the rules read; each case starts with all of them unset.
const char* const kRelevant[] = {
    "VELMAR_CONFIG", "VI_VIVUROVAD_CONFIG", "VELMAR_LOG_DIR", "VI_VIVUROVAD_LOG_DIR",
    "APPDATA",       "LOCALAPPDATA",        "HOME",           "USERPROFILE",
    "TMPDIR",
};

// One call of env_var_with_legacy_prefix: expected is the value it must return, nullopt where the
// name must read as unset.
struct Lookup {
  const char* name;
  std::optional<std::string> expected;
};

// Paths are compared with native() byte for byte, so an expected "" is the empty path, not the
// working directory spelled out.
struct DirCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> vars;
  std::string config;
  std::string log;
  std::string crash;
  // Stays nullopt except in the two cases that set LOCALAPPDATA.
  std::optional<std::string> native_log = std::nullopt;
  // Each name here is also unset before the case, so a value from the test's own environment
  // cannot answer the lookup.
  std::vector<Lookup> lookups = {};
};

// The user's home as the user database has it, with the legacy folder.
std::string db_home() {
  // The expected values for cases that set neither HOME nor USERPROFILE come from here, so they
  // follow whatever account runs the test; no entry gives "", and db_base then yields
  // "/.config/vi-vivurovad".
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_dir : "";
}
std::string db_base() {
  return db_home() + "/.config/vi-vivurovad";
}
// APPDATA of "/appdata" joined with the app's folder name; config, logs and crash sit under it.
const std::string kAppData = "/appdata/io.velmar.desktop";

TEST(Paths, DirectoriesAndLookupsFollowTheEnvironment) {
  // The order the table checks: VELMAR_CONFIG, then its legacy name, then APPDATA, HOME,
  // USERPROFILE and the user database. A set but empty value still counts: HOME of "" gives the
  // relative ".config/vi-vivurovad". A config value with no parent ("", "/") or invalid UTF-8
  // falls to APPDATA without trying the legacy name. Crash always follows the log folder.
  const DirCase cases[] = {
      {"nothing set: the user database gives the home folder",
       {},
       db_base(),
       db_base() + "/logs",
       db_base() + "/crash"},
      {"HOME",
       {{"HOME", "/home/u"}},
       "/home/u/.config/vi-vivurovad",
       "/home/u/.config/vi-vivurovad/logs",
       "/home/u/.config/vi-vivurovad/crash"},
      {"HOME wins over USERPROFILE",
       {{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}},
       "/home/u/.config/vi-vivurovad",
       "/home/u/.config/vi-vivurovad/logs",
       "/home/u/.config/vi-vivurovad/crash"},
      {"empty HOME counts as set",
       {{"HOME", ""}, {"USERPROFILE", "/profile"}},
       ".config/vi-vivurovad",
       ".config/vi-vivurovad/logs",
       ".config/vi-vivurovad/crash"},
      {"USERPROFILE when HOME is unset",
       {{"USERPROFILE", "/profile"}},
       "/profile/.config/vi-vivurovad",
       "/profile/.config/vi-vivurovad/logs",
       "/profile/.config/vi-vivurovad/crash"},
      {"APPDATA before home",
       {{"APPDATA", "/appdata"}, {"HOME", "/home/u"}},
       kAppData,
       kAppData + "/logs",
       kAppData + "/crash"},
      {"empty APPDATA counts as set",
       {{"APPDATA", ""}, {"HOME", "/home/u"}},
       "io.velmar.desktop",
       "io.velmar.desktop/logs",
       "io.velmar.desktop/crash"},
      {"VELMAR_CONFIG names the file; its folder is the config directory",
       {{"VELMAR_CONFIG", "/etc/velmar/config.json"}, {"APPDATA", "/appdata"}},
       "/etc/velmar",
       "/etc/velmar/logs",
       "/etc/velmar/crash"},
      {"legacy config name when VELMAR_CONFIG is unset",
       {{"VI_VIVUROVAD_CONFIG", "/legacy/cfg/config.json"}, {"APPDATA", "/appdata"}},
       "/legacy/cfg",
       "/legacy/cfg/logs",
       "/legacy/cfg/crash"},
      {"VELMAR_CONFIG wins over the legacy name",
       {{"VELMAR_CONFIG", "/new/config.json"}, {"VI_VIVUROVAD_CONFIG", "/legacy/config.json"}},
       "/new",
       "/new/logs",
       "/new/crash"},
      {"empty VELMAR_CONFIG still hides the legacy name, and has no parent",
       {{"VELMAR_CONFIG", ""},
        {"VI_VIVUROVAD_CONFIG", "/legacy/config.json"},
        {"APPDATA", "/appdata"}},
       kAppData,
       kAppData + "/logs",
       kAppData + "/crash"},
      {"bare file name: config directory is the empty path",
       {{"VELMAR_CONFIG", "config.json"}, {"APPDATA", "/appdata"}},
       "",
       "logs",
       "crash"},
      {"root alone has no parent",
       {{"VELMAR_CONFIG", "/"}, {"APPDATA", "/appdata"}},
       kAppData,
       kAppData + "/logs",
       kAppData + "/crash"},
      {"file directly under the root", {{"VELMAR_CONFIG", "/config.json"}}, "/", "/logs", "/crash"},
      {"relative config path",
       {{"VELMAR_CONFIG", "cfg/config.json"}},
       "cfg",
       "cfg/logs",
       "cfg/crash"},
      {"invalid UTF-8 config is treated as unset",
       {{"VELMAR_CONFIG", "/x/\xff/config.json"},
        {"VI_VIVUROVAD_CONFIG", "/legacy/config.json"},
        {"APPDATA", "/appdata"}},
       kAppData,
       kAppData + "/logs",
       kAppData + "/crash"},
      {"VELMAR_LOG_DIR without VELMAR_CONFIG",
       {{"VELMAR_LOG_DIR", "/var/log/v"}, {"APPDATA", "/appdata"}},
       kAppData,
       "/var/log/v",
       "/var/log/v/crash"},
      {"VELMAR_LOG_DIR is independent of VELMAR_CONFIG",
       {{"VELMAR_LOG_DIR", "/var/log/v"}, {"VELMAR_CONFIG", "/etc/velmar/config.json"}},
       "/etc/velmar",
       "/var/log/v",
       "/var/log/v/crash"},
      {"legacy log dir name",
       {{"VI_VIVUROVAD_LOG_DIR", "/legacy/logs"}, {"HOME", "/home/u"}},
       "/home/u/.config/vi-vivurovad",
       "/legacy/logs",
       "/legacy/logs/crash"},
      {"VELMAR_LOG_DIR wins over the legacy name",
       {{"VELMAR_LOG_DIR", "/new/logs"}, {"VI_VIVUROVAD_LOG_DIR", "/legacy/logs"}},
       db_base(),
       "/new/logs",
       "/new/logs/crash"},
      {"empty VELMAR_LOG_DIR wins too: logs in the working directory",
       {{"VELMAR_LOG_DIR", ""}, {"VI_VIVUROVAD_LOG_DIR", "/legacy/logs"}, {"HOME", "/home/u"}},
       "/home/u/.config/vi-vivurovad",
       "",
       "crash"},
      {"invalid UTF-8 log dir is treated as unset, without the legacy name",
       {{"VELMAR_LOG_DIR", "/logs/\xfe"},
        {"VI_VIVUROVAD_LOG_DIR", "/legacy/logs"},
        {"HOME", "/home/u"}},
       "/home/u/.config/vi-vivurovad",
       "/home/u/.config/vi-vivurovad/logs",
       "/home/u/.config/vi-vivurovad/crash"},
      {"LOCALAPPDATA gives the native log directory",
       {{"LOCALAPPDATA", "/local"}, {"HOME", "/home/u"}},
       "/home/u/.config/vi-vivurovad",
       "/home/u/.config/vi-vivurovad/logs",
       "/home/u/.config/vi-vivurovad/crash",
       "/local/io.velmar.desktop/logs"},
      {"LOCALAPPDATA is not validated",
       {{"LOCALAPPDATA", "/l\xff"}},
       db_base(),
       db_base() + "/logs",
       db_base() + "/crash",
       "/l\xff/io.velmar.desktop/logs"},
      {"product variables fall back to their legacy names, others never",
       {{"VI_VIVUROVAD_BACKEND", "/legacy/backend"},
        {"VELMAR_PYTHON", ""},
        {"VI_VIVUROVAD_PYTHON", "/legacy/python"},
        {"VELMAR_ENGINE_BIN", "/bin/\xff"},
        {"VI_VIVUROVAD_HF_HOME", "/legacy/hf"},
        {"VI_VIVUROVAD_", "/legacy/empty-rest"},
        {"VI_VIVUROVAD_config", "/legacy/lower"},
        {"VI_VIVUROVAD__X", "/legacy/short"}},
       db_base(),
       db_base() + "/logs",
       db_base() + "/crash",
       std::nullopt,
       {{"VELMAR_BACKEND", "/legacy/backend"},
        {"VELMAR_PYTHON", ""},
        {"VELMAR_ENGINE_BIN", "/bin/\xff"},
        {"VELMAR_PROJECT_ROOT", std::nullopt},
        {"HF_HOME", std::nullopt},
        {"velmar_config", std::nullopt},
        {"VELMAR", std::nullopt},
        {"VELMARX_X", std::nullopt}}},
      {"a set non-product variable is read as is",
       {{"HF_HOME", "/hf"}, {"VELMAR_", "/exact-prefix"}},
       db_base(),
       db_base() + "/logs",
       db_base() + "/crash",
       std::nullopt,
       {{"HF_HOME", "/hf"}, {"VELMAR_", "/exact-prefix"}}},
  };

  // Each pass builds its own ScopedEnv, so leaving the loop body restores the variables before the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : kRelevant) env.unset(name);
    // Unsetting comes first and setting last, so a name that appears in both lists ends up with
    // the case's value.
    for (const auto& lookup : c.lookups) env.unset(lookup.name);
    // A temporary folder no case expects: any fallback to TMPDIR would show as a mismatch.
    env.set("TMPDIR", "/tmp-velmar");
    for (const auto& [name, value] : c.vars) env.set(name, value);

    EXPECT_EQ(diag::config_dir().native(), c.config);
    EXPECT_EQ(diag::log_dir().native(), c.log);
    EXPECT_EQ(diag::crash_dir().native(), c.crash);
    const auto native = diag::native_log_dir();
    // Both sides become optional strings, so "absent" and "empty path" stay distinct.
    EXPECT_EQ(native ? std::optional(native->native()) : std::nullopt, c.native_log);
    for (const auto& lookup : c.lookups) {
      SCOPED_TRACE(lookup.name);
      // Each expected value is checked against what the lookup returns for that name, whether it
      // comes from the legacy prefix, is read as is, or is nullopt.
      EXPECT_EQ(diag::env_var_with_legacy_prefix(lookup.name), lookup.expected);
    }
  }
}

// Changing the variables between calls must change the answers at once; crash_dir is then
// "/second/logs/crash", following the new log folder.
TEST(Paths, NothingIsCached) {
  ScopedEnv env;
  for (const char* name : kRelevant) env.unset(name);
  env.set("VELMAR_CONFIG", "/first/config.json");
  env.set("VELMAR_LOG_DIR", "/first/logs");
  EXPECT_EQ(diag::config_dir(), fs::path("/first"));
  EXPECT_EQ(diag::log_dir(), fs::path("/first/logs"));
  env.set("VELMAR_CONFIG", "/second/config.json");
  env.set("VELMAR_LOG_DIR", "/second/logs");
  EXPECT_EQ(diag::config_dir(), fs::path("/second"));
  EXPECT_EQ(diag::log_dir(), fs::path("/second/logs"));
  EXPECT_EQ(diag::crash_dir(), fs::path("/second/logs/crash"));
}

TEST(Paths, HomeDirectory) {
  // With both home variables unset, TMPDIR of "/t" must not be taken as the home.
  ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"TMPDIR", "/t"}};
  // Never the shared temporary folder while the user database knows the user.
  ASSERT_FALSE(db_home().empty());
  EXPECT_EQ(diag::home_dir(), fs::path(db_home()));
  // An empty USERPROFILE counts as set and gives the empty path rather than the database home.
  env.set("USERPROFILE", "");
  EXPECT_EQ(diag::home_dir(), fs::path(""));
  // HOME wins over the empty USERPROFILE even when it is not valid UTF-8.
  env.set("HOME", "/h\xff");  // raw, not validated
  EXPECT_EQ(diag::home_dir(), fs::path("/h\xff"));
}

TEST(Paths, ParentDropsTheLastComponent) {
  // Expected parents: trailing and doubled separators are skipped ("a/b//" gives "a"), dot
  // components are not resolved ("a/.." gives "a", "./x" gives "."), and a path with nothing left
  // above it gives nullopt ("/", "//", "", "/.").
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"config.json", ""},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"/a/b/c.json", "/a/b"},
      {"a/b/", "a"},
      {"a/b//", "a"},
      {"a//b", "a"},
      {"..", ""},
      {"../x", ".."},
      {".", ""},
      {"./x", "."},
      {"a/./b", "a"},
      {"a/.", ""},
      {"/.", std::nullopt},
      {"a/..", "a"},
      {"/\xff/c", "/\xff"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto parent = diag::path_parent(input);
    // A nullopt parent must match a nullopt expectation, while an empty parent must match "", as
    // for "config.json".
    EXPECT_EQ(parent ? std::optional(parent->native()) : std::nullopt, expected);
  }
}

}  // namespace
