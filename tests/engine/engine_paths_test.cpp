/*
 * Checks where the engine's files are placed and how its runtime record is written, parsed and
 * cleared. engine_paths puts the home folder, models folder and runtime file straight into the app
 * data folder, or into the system temporary folder when the app has none. find_resource_engine
 * picks the bundled binary from fixed places under the resource folder. The runtime record is one
 * JSON object of host, port, models_dir and pid. read_engine_runtime accepts only a strict form,
 * and remove_stale_engine_runtime deletes the file only when that parse succeeds. Tests set the
 * app's folder fields directly and work in a fresh temporary folder.
 */
#include "engine/engine_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_state.h"
#include "engine_test_support.h"
#include "platform/os/env.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class EnginePathsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"velmar-engine-paths"};
  testing::EngineApp& engine_ = testing::make_engine_app(nullptr);
};

TEST_F(EnginePathsTest, LieDirectlyInTheAppDataDirectory) {
  // All three paths sit directly in the app data folder, with no subfolder of their own.
  engine_.app.app_data_dir_ = dir_.path();
  const EnginePaths paths = engine_paths(engine_.app);
  EXPECT_EQ(paths.home, dir_ / "engine-home");
  EXPECT_EQ(paths.models, dir_ / "engine-models");
  EXPECT_EQ(paths.runtime_file, dir_ / "engine-runtime.json");
  // engine_paths only computes paths and creates neither folder; the start does that.
  EXPECT_FALSE(fs::exists(paths.home));
  EXPECT_FALSE(fs::exists(paths.models));
}

TEST_F(EnginePathsTest, FallBackToTheTemporaryDirectory) {
  engine_.app.app_data_dir_.reset();
  // TMPDIR is set for this scope only. The next assertion shows temp_dir honours it, so the
  // fallback paths land inside the test folder.
  testing::ScopedEnv env{{"TMPDIR", dir_.path().native()}};
  const EnginePaths paths = engine_paths(engine_.app);
  const fs::path tmp = platform::os::temp_dir();
  EXPECT_EQ(tmp, dir_.path());
  EXPECT_EQ(paths.home, tmp / "engine-home");
  EXPECT_EQ(paths.models, tmp / "engine-models");
  EXPECT_EQ(paths.runtime_file, tmp / "engine-runtime.json");
}

TEST_F(EnginePathsTest, ResourceEngineFirstCandidateWins) {
  engine_.app.resource_dir_ = dir_.path();
  // Both candidates exist as plain files, and the one directly under ollama/ wins over
  // ollama/bin/.
  dir_.write("ollama/ollama", "first");
  dir_.write("ollama/bin/ollama", "second");
  EXPECT_EQ(find_resource_engine(engine_.app), dir_ / "ollama/ollama");
}

TEST_F(EnginePathsTest, ResourceEngineFolderInFirstPlaceIsPassedOver) {
  engine_.app.resource_dir_ = dir_.path();
  // A folder at the first place is not a usable binary, so the search moves on to the second.
  fs::create_directories(dir_ / "ollama/ollama");
  dir_.write("ollama/bin/ollama", "second");
  EXPECT_EQ(find_resource_engine(engine_.app), dir_ / "ollama/bin/ollama");
}

TEST_F(EnginePathsTest, ResourceEngineFollowsLinks) {
  engine_.app.resource_dir_ = dir_.path();
  fs::create_directories(dir_ / "ollama");
  // The first place holds a dangling link and is skipped. The second is a link to a real file and
  // is accepted, and the link's own path is returned rather than its target.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "ollama/ollama");  // dangling
  const auto target = dir_.write("real/ollama", "x");
  fs::create_directories(dir_ / "ollama/bin");
  fs::create_symlink(target, dir_ / "ollama/bin/ollama");
  EXPECT_EQ(find_resource_engine(engine_.app), dir_ / "ollama/bin/ollama");
}

TEST_F(EnginePathsTest, ResourceEngineNothingWithoutCandidateOrDirectory) {
  engine_.app.resource_dir_ = dir_.path();
  // Only ollama/ollama and ollama/bin/ollama count, so the .exe name is ignored. With no resource
  // folder set, the result is empty.
  dir_.write("ollama/ollama.exe", "windows name only");
  EXPECT_EQ(find_resource_engine(engine_.app), std::nullopt);
  engine_.app.resource_dir_.reset();
  EXPECT_EQ(find_resource_engine(engine_.app), std::nullopt);
}

TEST(EngineRuntimeText, CompactInFieldOrderWithEscaping) {
  // models_dir holds backslashes and quotes so the text must escape them. The second check shows
  // the written text reads back to an equal record.
  const EngineRuntime runtime{"127.0.0.1", 11434, "C:\\Users\\a \"b\"\\engine-models", 4242};
  EXPECT_EQ(
      engine_runtime_text(runtime),
      R"({"host":"127.0.0.1","port":11434,"models_dir":"C:\\Users\\a \"b\"\\engine-models","pid":4242})");
  EXPECT_EQ(read_engine_runtime(engine_runtime_text(runtime)), runtime);
}

TEST(EngineInfoJson, HostThenPort) {
  // Compact form with no spaces, host before port.
  EXPECT_EQ(engine_info_json(EngineInfo{"127.0.0.1", 5}).dump(),
            R"({"host":"127.0.0.1","port":5})");
}

struct RuntimeCase {
  const char* name;
  std::string text;
  bool valid;
};

// gtest calls PrintTo to show a parameter, so failure output names the case instead of dumping its
// bytes.
void PrintTo(const RuntimeCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadEngineRuntime : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(ReadEngineRuntime, AcceptsOnlyValidRecords) {
  const auto& c = GetParam();
  // Only success or failure of the parse matters here; GivesTheFields checks the values.
  EXPECT_EQ(read_engine_runtime(c.text).has_value(), c.valid) << c.text;
}

// The table pins these rules. All four keys are required, in any order. Unknown keys are ignored
// even when repeated, but a repeated required key rejects the record. Port must be an integer from
// 0 to 65535 and pid one from 0 to 4294967295, with no fraction or exponent. host and models_dir
// must be strings, and either may be empty. The text must be exactly one JSON object, with only
// whitespace around it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadEngineRuntime,
    ::testing::Values(
        RuntimeCase{"four_keys", R"({"host":"h","port":1,"models_dir":"m","pid":2})", true},
        RuntimeCase{"any_order", R"({"pid":2,"models_dir":"m","port":1,"host":"h"})", true},
        RuntimeCase{"extra_keys",
                    R"({"host":"h","port":1,"x":{"port":"no"},"models_dir":"m","pid":2,"y":[]})",
                    true},
        RuntimeCase{"repeated_extra_key",
                    R"({"host":"h","port":1,"models_dir":"m","pid":2,"x":1,"x":2})", true},
        RuntimeCase{"limits", R"({"host":"","port":65535,"models_dir":"","pid":4294967295})", true},
        RuntimeCase{"zeros", R"({"host":"h","port":0,"models_dir":"m","pid":0})", true},
        RuntimeCase{"spaced",
                    " { \"host\" : \"h\" , \"port\" : 1 ,\n\"models_dir\":\"m\",\"pid\":2 }\n",
                    true},
        RuntimeCase{"missing_pid", R"({"host":"h","port":1,"models_dir":"m"})", false},
        RuntimeCase{"missing_host", R"({"port":1,"models_dir":"m","pid":2})", false},
        RuntimeCase{"repeated_port", R"({"host":"h","port":1,"port":1,"models_dir":"m","pid":2})",
                    false},
        RuntimeCase{"repeated_host", R"({"host":"h","port":1,"models_dir":"m","pid":2,"host":"h"})",
                    false},
        RuntimeCase{"negative_port", R"({"host":"h","port":-1,"models_dir":"m","pid":2})", false},
        RuntimeCase{"port_too_big", R"({"host":"h","port":65536,"models_dir":"m","pid":2})", false},
        RuntimeCase{"port_fraction", R"({"host":"h","port":1.0,"models_dir":"m","pid":2})", false},
        RuntimeCase{"port_exponent", R"({"host":"h","port":1e2,"models_dir":"m","pid":2})", false},
        RuntimeCase{"port_string", R"({"host":"h","port":"1","models_dir":"m","pid":2})", false},
        RuntimeCase{"pid_too_big", R"({"host":"h","port":1,"models_dir":"m","pid":4294967296})",
                    false},
        RuntimeCase{"pid_negative", R"({"host":"h","port":1,"models_dir":"m","pid":-2})", false},
        RuntimeCase{"pid_null", R"({"host":"h","port":1,"models_dir":"m","pid":null})", false},
        RuntimeCase{"host_number", R"({"host":1,"port":1,"models_dir":"m","pid":2})", false},
        RuntimeCase{"models_dir_null", R"({"host":"h","port":1,"models_dir":null,"pid":2})", false},
        RuntimeCase{"array", R"([{"host":"h","port":1,"models_dir":"m","pid":2}])", false},
        RuntimeCase{"not_json", "host=h port=1", false},
        RuntimeCase{"truncated", R"({"host":"h","port":1,"models_dir":"m","pid":2)", false},
        RuntimeCase{"trailing_garbage", R"({"host":"h","port":1,"models_dir":"m","pid":2} x)",
                    false},
        RuntimeCase{"empty", "", false}));

TEST(ReadEngineRuntimeValues, GivesTheFields) {
  // Keys come in a different order from the written form, and a non-ASCII path must come back
  // unchanged.
  const auto runtime =
      read_engine_runtime(R"({"pid":77,"host":"127.0.0.1","models_dir":"/m/é","port":8080})");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(*runtime, (EngineRuntime{"127.0.0.1", 8080, "/m/é", 77}));
}

struct StaleCase {
  const char* name;
  // When content is empty, no file is written, so the missing-file case can be told apart from an
  // empty file.
  std::optional<std::string> content;  // nothing: no file
  bool deleted;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoveStaleEngineRuntime : public ::testing::TestWithParam<StaleCase> {
 protected:
  testing::TempDir dir_{"velmar-engine-stale"};
  testing::EngineApp& engine_ = testing::make_engine_app(nullptr);
};

TEST_P(RemoveStaleEngineRuntime, DeletesOnlyAValidRecord) {
  const auto& c = GetParam();
  engine_.app.app_data_dir_ = dir_.path();
  const fs::path file = dir_ / "engine-runtime.json";
  // The record is only written when the case has content.
  if (c.content) dir_.write("engine-runtime.json", *c.content);
  remove_stale_engine_runtime(engine_.app);
  // With no file, the call must create nothing at all in the folder.
  if (!c.content) {
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  } else if (c.deleted) {
    EXPECT_FALSE(fs::exists(file));
  } else {
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file), *c.content);
  }
}

// Deletion follows the same strict parse as read_engine_runtime. An extra key still passes. A
// missing pid, a repeated key, a negative port, text that isn't JSON and text that isn't valid
// UTF-8 each leave the file untouched, byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveStaleEngineRuntime,
    ::testing::Values(
        StaleCase{"valid", R"({"host":"127.0.0.1","port":5,"models_dir":"m","pid":999999})", true},
        StaleCase{"valid_with_other_keys",
                  R"({"host":"127.0.0.1","port":5,"models_dir":"m","pid":9,"extra":true})", true},
        StaleCase{"lacks_pid", R"({"host":"127.0.0.1","port":5,"models_dir":"m"})", false},
        StaleCase{"repeats_a_key",
                  R"({"host":"127.0.0.1","port":5,"port":5,"models_dir":"m","pid":9})", false},
        StaleCase{"negative_port", R"({"host":"127.0.0.1","port":-5,"models_dir":"m","pid":9})",
                  false},
        StaleCase{"not_json", "not json at all", false},
        StaleCase{"not_utf8",
                  std::string(R"({"host":"127.0.0.1","port":5,"models_dir":"m)") + "\xFF" +
                      R"(","pid":9})",
                  false},
        StaleCase{"missing_file", std::nullopt, false}));

TEST_F(EnginePathsTest, StaleRuntimeInTheTemporaryDirectoryWithoutAppData) {
  engine_.app.app_data_dir_.reset();
  testing::ScopedEnv env{{"TMPDIR", dir_.path().native()}};
  // With no app data folder, the record is looked for in TMPDIR, the same fallback engine_paths
  // uses.
  dir_.write("engine-runtime.json", R"({"host":"h","port":1,"models_dir":"m","pid":2})");
  remove_stale_engine_runtime(engine_.app);
  EXPECT_FALSE(fs::exists(dir_ / "engine-runtime.json"));
}

TEST_F(EnginePathsTest, StaleRuntimeThatIsAFolderStays) {
  engine_.app.app_data_dir_ = dir_.path();
  // A folder at the record's path stays; the call only removes a file.
  fs::create_directories(dir_ / "engine-runtime.json");
  remove_stale_engine_runtime(engine_.app);
  EXPECT_TRUE(fs::is_directory(dir_ / "engine-runtime.json"));
}

}  // namespace
}  // namespace velmar::engine
