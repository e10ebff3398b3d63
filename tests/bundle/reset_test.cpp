/*
 * Tests a configuration reset that moves config.json to a time-stamped backup beside it, deletes
 * the two MCP files and leaves other files in the config directory as they were. A successful
 * reset also writes one warn-level event to the shell event log. Each test runs in a fresh
 * temporary directory, and the fixture points the config and log environment variables into it.
 * Most tests call reset_app_config_at with a fixed instant so that backup names are predictable.
 * The stamp test calls reset_app_config instead and checks the name against the clock.
 */
#include "diagnostics/reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/time.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using nlohmann::json;
using ::testing::ElementsAre;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

using namespace std::chrono;

// kStamp is kNoon to the second, written as date, dash, time. The 42 milliseconds never appear, so
// they must not change the backup name.
const system_clock::time_point kNoon = sys_days(2025y / 1 / 31) + 12h + 5min + 9s + 42ms;
const std::string kStamp = "20250131-120509";

// Lists only the top level, so a directory at a watched name counts as one entry and its contents
// are not listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The event log's lines without their time stamps, which are checked for form.
std::vector<json> events(const fs::path& log) {
  std::vector<json> out;
  const std::string text = read_file(log);
  std::size_t pos = 0;
  // Every line, the last included, must end in a newline. A trailing fragment stays unparsed and
  // fails the check after the loop.
  for (std::size_t feed; (feed = text.find('\n', pos)) != std::string::npos; pos = feed + 1) {
    json line = json::parse(text.substr(pos, feed - pos));
    // The stamp must be UTC with milliseconds. It is then erased so that the rest of the record
    // can be compared exactly.
    EXPECT_TRUE(std::regex_match(line.value("ts", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    line.erase("ts");
    out.push_back(line);
  }
  EXPECT_EQ(pos, text.size());
  return out;
}

// The backup is JSON null when no backup was made.
json reset_event(const json& backup, const std::vector<std::string>& removed) {
  return {{"event", "config_reset"},
          {"fields", {{"backup", backup}, {"removed", removed}}},
          {"level", "warn"},
          {"source", "shell"}};
}

class ResetTest : public ::testing::Test {
 protected:
  // dir_ is declared before env_, so it is already built when env_'s initializer reads its path.
  ResetTest()
      : env_{{"VELMAR_CONFIG", (dir_ / "config" / "config.json").native()},
             {"VELMAR_LOG_DIR", (dir_ / "logs").native()}} {
    fs::create_directories(config());
  }

  fs::path config() const { return dir_ / "config"; }
  fs::path log() const { return dir_ / "logs" / "shell-events.jsonl"; }
  std::string backup_path(const std::string& name) const { return (config() / name).string(); }

  TempDir dir_{"velmar-reset"};
  ScopedEnv env_;
};

// A backup exists only when config.json was present, and each MCP file is reported only when it
// existed. An older backup in others must survive untouched.
TEST_F(ResetTest, FilesPresentDecideBackupAndRemovals) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::optional<std::string> backup;  // file name of the backup
    std::vector<std::string> removed;
    std::set<std::string> after;  // names left in the config directory
  };
  const std::string backup = "config.json.bak-" + kStamp;
  const std::set<std::string> others = {"usage-stats.json", "field-options-decisions.json",
                                        "config.json.bak-20200101-000000"};
  auto with_others = [&](std::set<std::string> names) {
    names.insert(others.begin(), others.end());
    return names;
  };
  const Case cases[] = {
      {"all three",
       {"config.json", "mcp-tools-cache.json", "mcp-tokens.json"},
       backup,
       {"mcp-tools-cache.json", "mcp-tokens.json"},
       with_others({backup})},
      {"only the token file", {"mcp-tokens.json"}, std::nullopt, {"mcp-tokens.json"}, others},
      {"only config.json", {"config.json"}, backup, {}, with_others({backup})},
      {"none of them", {}, std::nullopt, {}, others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both directories each round keeps earlier files and log lines from leaking into
    // this case, since events() must hold exactly one record.
    fs::remove_all(config());
    fs::remove_all(dir_ / "logs");
    for (const auto& name : others) dir_.write("config/" + name, "other " + name);
    for (const auto& name : c.present) dir_.write("config/" + name, "content of " + name);

    const auto result = diag::reset_app_config_at(kNoon);
    ASSERT_TRUE(result) << result.error();
    // The result gives the backup as a full path inside the config directory, not as a bare name.
    const std::optional<std::string> expected_backup =
        c.backup ? std::optional(backup_path(*c.backup)) : std::nullopt;
    EXPECT_EQ(result->backup, expected_backup);
    EXPECT_EQ(result->removed, c.removed);
    EXPECT_EQ(names_in(config()), c.after);
    if (c.backup) {
      EXPECT_EQ(read_file(config() / *c.backup), "content of config.json");
    }
    for (const auto& name : others) EXPECT_EQ(read_file(config() / name), "other " + name);
    EXPECT_THAT(events(log()),
                ElementsAre(reset_event(expected_backup ? json(*expected_backup) : json(nullptr),
                                        c.removed)));
  }
}

// If the second ticks over during the call, the stamp taken after it is accepted as well.
TEST_F(ResetTest, BackupIsStampedWithTheCurrentUtcSecond) {
  dir_.write("config/config.json", "{}");
  const auto before = velmar::time::file_stamp(system_clock::now());
  const auto result = diag::reset_app_config();
  const auto after = velmar::time::file_stamp(system_clock::now());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->backup);
  const std::string name = fs::path(*result->backup).filename();
  EXPECT_TRUE(name == "config.json.bak-" + before || name == "config.json.bak-" + after) << name;
  EXPECT_EQ(read_file(*result->backup), "{}");
}

// A taken name gets a three-digit counter: the first reset gets the plain stamp, the second _001
// and the third _002. Each backup keeps the generation that was current then.
TEST_F(ResetTest, ResetsInTheSameSecondKeepEveryBackup) {
  const std::vector<std::string> expected = {
      "config.json.bak-" + kStamp,
      "config.json.bak-" + kStamp + "_001",
      "config.json.bak-" + kStamp + "_002",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The backend wrote a new configuration after each reset.
    dir_.write("config/config.json", "generation " + std::to_string(i));
    const auto result = diag::reset_app_config_at(kNoon);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->backup, backup_path(expected[i]));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(read_file(config() / expected[i]), "generation " + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(config() / "config.json"));
}

// The result must be _002, so the reset has to count the dangling link as taken even though
// following it finds nothing.
TEST_F(ResetTest, AnythingAtTheBackupNameIsKept) {
  // A directory and a dangling link hold the plain and the first counted name.
  fs::create_directories(config() / ("config.json.bak-" + kStamp) / "inside");
  fs::create_symlink(dir_ / "nowhere", config() / ("config.json.bak-" + kStamp + "_001"));
  dir_.write("config/config.json", "mine");
  const auto result = diag::reset_app_config_at(kNoon);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->backup, backup_path("config.json.bak-" + kStamp + "_002"));
  EXPECT_TRUE(fs::exists(config() / ("config.json.bak-" + kStamp) / "inside"));
  EXPECT_TRUE(fs::is_symlink(config() / ("config.json.bak-" + kStamp + "_001")));
  EXPECT_EQ(read_file(config() / ("config.json.bak-" + kStamp + "_002")), "mine");
}

// A directory at the cache name is neither deleted nor reported in removed.
TEST_F(ResetTest, DirectoriesAtTheMcpNamesAreNotDeleted) {
  fs::create_directories(config() / "mcp-tools-cache.json");
  dir_.write("config/mcp-tokens.json", "t");
  const auto result = diag::reset_app_config_at(kNoon);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(result->removed, ElementsAre("mcp-tokens.json"));
  EXPECT_TRUE(fs::is_directory(config() / "mcp-tools-cache.json"));
}

TEST_F(ResetTest, ConfigThatCannotBeMovedFailsAndDeletesNothing) {
  // Tests run as root here, which ignores directory write bits, so the move is
  // refused another way that holds for every user and file system: the config
  // directory's path is so long that config.json still fits the system's path
  // limit (4096 bytes with the terminator) but its backup name does not.
  std::string deep = dir_.path().string();
  // 4070 bytes plus "/config.json" is 4082, which still fits. The backup name adds 20 more bytes,
  // reaching 4102, which is over the limit.
  const std::size_t target = 4070;
  while (deep.size() < target) {
    // One byte is held back for the slash. When exactly one byte is missing, len is 0.
    const std::size_t len = std::min<std::size_t>(200, target - deep.size() - 1);
    if (len == 0) {
      deep += "x";  // a single slash would be left over otherwise
      continue;
    }
    deep += "/" + std::string(len, 'd');
  }
  ASSERT_EQ(deep.size(), target);
  const fs::path config_dir(deep);
  fs::create_directories(config_dir);
  env_.set("VELMAR_CONFIG", (config_dir / "config.json").native());
  for (const char* name : {"config.json", "mcp-tools-cache.json", "mcp-tokens.json"}) {
    dir_.write(config_dir / name, name);
  }

  const auto result = diag::reset_app_config_at(kNoon);
  ASSERT_FALSE(result);
  // OS error 36 is the system's name-too-long error, and its message is quoted as the error text.
  EXPECT_EQ(result.error(), "back up config.json: File name too long (os error 36)");
  // The backup step fails first, so both MCP files are still present.
  EXPECT_EQ(names_in(config_dir),
            (std::set<std::string>{"config.json", "mcp-tools-cache.json", "mcp-tokens.json"}));
  EXPECT_FALSE(fs::exists(log())) << "nothing is logged";
}

// An empty result gives null for backup and an empty array for removed.
TEST(ResetRecord, KeysInFieldOrder) {
  EXPECT_EQ(diag::to_json(diag::ResetResult{}).dump(), R"({"backup":null,"removed":[]})");
  EXPECT_EQ(diag::to_json(diag::ResetResult{"/c/config.json.bak-1", {"a", "b"}}).dump(),
            R"({"backup":"/c/config.json.bak-1","removed":["a","b"]})");
}

}  // namespace
