/*
 * Tests how the engine's context length is read from configuration. context_length_from_config
 * takes JSON text and gives the decimal string of llm.engine_context_length only for a positive
 * whole number. engine_context_length reads config.json in the application's data directory and
 * applies that same rule. The table fixes what is rejected: zero, negatives, fractions, exponents,
 * strings, other JSON types, malformed text and keys in the wrong place. Values above 4294967295
 * that still fit in 64 bits are capped to 4294967295. The fixture gives each test a fresh
 * temporary directory and a fake application.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/engine_start.h"
#include "engine_test_support.h"

namespace velmar::engine {
namespace {

struct ContextCase {
  const char* name;
  std::string config;
  std::optional<std::string> variable;
};

void PrintTo(const ContextCase& c, std::ostream* os) {
  *os << c.name;
}

// Places a raw JSON token as the value of llm.engine_context_length. For example,
// with_length("8192") gives {"llm":{"provider":"engine","engine_context_length":8192}}.
std::string with_length(const std::string& value) {
  return R"({"llm":{"provider":"engine","engine_context_length":)" + value + "}}";
}

class ContextLengthFromConfig : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextLengthFromConfig, FollowsTheRule) {
  const auto& c = GetParam();
  EXPECT_EQ(context_length_from_config(c.config), c.variable) << c.config;
}

// 4294967296, 10000000000 and 18446744073709551615 all come back as "4294967295", yet one past the
// 64-bit maximum gives nothing. The cap therefore applies only to numbers that fit in 64 bits. A
// number written as 8192.0 or 8192E0 is rejected even though its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextLengthFromConfig,
    ::testing::Values(
        ContextCase{"whole_number", with_length("8192"), "8192"},
        ContextCase{"one", with_length("1"), "1"},
        ContextCase{"zero", with_length("0"), std::nullopt},
        ContextCase{"fraction", with_length("8192.0"), std::nullopt},
        ContextCase{"exponent", with_length("8e3"), std::nullopt},
        ContextCase{"capital_exponent", with_length("8192E0"), std::nullopt},
        ContextCase{"negative", with_length("-1"), std::nullopt},
        ContextCase{"negative_zero", with_length("-0"), std::nullopt},
        ContextCase{"string", with_length(R"("8192")"), std::nullopt},
        ContextCase{"true", with_length("true"), std::nullopt},
        ContextCase{"false", with_length("false"), std::nullopt},
        ContextCase{"null", with_length("null"), std::nullopt},
        ContextCase{"array", with_length("[8192]"), std::nullopt},
        ContextCase{"u32_max", with_length("4294967295"), "4294967295"},
        ContextCase{"just_above_u32", with_length("4294967296"), "4294967295"},
        ContextCase{"ten_billion", with_length("10000000000"), "4294967295"},
        ContextCase{"u64_max", with_length("18446744073709551615"), "4294967295"},
        // Beyond 64 bits the number no longer fits: nothing.
        ContextCase{"above_u64", with_length("18446744073709551616"), std::nullopt},
        ContextCase{"not_json", "{\"llm\": {\"engine_context_length\": 8192", std::nullopt},
        ContextCase{"empty_text", "", std::nullopt},
        ContextCase{"top_level_array", "[{\"llm\":{\"engine_context_length\":8192}}]",
                    std::nullopt},
        ContextCase{"llm_not_object", R"({"llm":8192})", std::nullopt},
        ContextCase{"llm_missing", R"({"engine_context_length":8192})", std::nullopt},
        ContextCase{"key_missing", R"({"llm":{}})", std::nullopt},
        ContextCase{"nested_deeper", R"({"llm":{"engine":{"engine_context_length":8192}}})",
                    std::nullopt}));

class EngineContextLength : public ::testing::Test {
 protected:
  testing::TempDir dir_{"velmar-engine-ctx"};
  testing::EngineApp& engine_ = testing::make_engine_app(nullptr);
};

TEST_F(EngineContextLength, ReadsConfigJsonInTheAppDataDirectory) {
  // Each test sets the data directory itself; only config.json directly inside it is read.
  engine_.app.app_data_dir_ = dir_.path();
  dir_.write("config.json", with_length("8192"));
  EXPECT_EQ(engine_context_length(engine_.app), "8192");
}

TEST_F(EngineContextLength, IgnoresTheConfigFileNamedByVelmarConfig) {
  engine_.app.app_data_dir_ = dir_.path() / "data";
  const auto other = dir_.write("elsewhere/config.json", with_length("4096"));
  testing::ScopedEnv env{{"VELMAR_CONFIG", other.native()}};
  EXPECT_EQ(engine_context_length(engine_.app), std::nullopt);
  dir_.write("data/config.json", with_length("2048"));
  EXPECT_EQ(engine_context_length(engine_.app), "2048");
}

TEST_F(EngineContextLength, NothingWithoutAnAppDataDirectory) {
  // With no data directory there is nowhere to look, so the result is empty rather than an error.
  engine_.app.app_data_dir_.reset();
  EXPECT_EQ(engine_context_length(engine_.app), std::nullopt);
}

TEST_F(EngineContextLength, NothingForAMissingOrNonUtf8File) {
  engine_.app.app_data_dir_ = dir_.path();
  // No config.json has been written yet, so a missing file gives nothing.
  EXPECT_EQ(engine_context_length(engine_.app), std::nullopt);
  // The JSON is otherwise valid and the key is correct, but one string elsewhere holds a non-UTF-8
  // byte; the whole file is rejected, not just that field.
  dir_.write("config.json",
             R"({"note":")" + std::string("\xFF") + R"(","llm":{"engine_context_length":8192}})");
  EXPECT_EQ(engine_context_length(engine_.app), std::nullopt);
}

}  // namespace
}  // namespace velmar::engine
