#include "diagnostics/bundle.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zip_reader.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using velmar::testing::read_file;
using velmar::testing::read_zip;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;
using velmar::testing::ZipEntry;
using velmar::testing::ZipListing;

const std::regex kStampedName(R"(velmar-logs-\d{8}-\d{6}\.zip)");
const std::string kTs = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

// The redaction case: one server with a name, an env and headers.
const std::string kConfigWithSecrets =
    R"({"queue_path": "QUEUE", "mcp_servers": [{"name": "x", "env": {"A": "1"},)"
    R"( "headers": {"B": 2}}], "zeta": {"b": 1, "a": "é"}})";
const std::string kConfigRedacted =
    R"({"mcp_servers":[{"env":{"A":"[redacted]"},"headers":{"B":"[redacted]"},"name":"x"}],)"
    R"("queue_path":"QUEUE","zeta":{"a":"é","b":1}})";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A home with a Downloads folder, a config directory named by VELMAR_CONFIG
// (logs and crash folders inside it) and a folder for the backend's queue.
class BundleTest : public ::testing::Test {
 protected:
  BundleTest()
      : env_{{"HOME", (dir_ / "home").native()},
             {"USERPROFILE", std::nullopt},
             {"APPDATA", std::nullopt},
             {"LOCALAPPDATA", std::nullopt},
             {"VELMAR_CONFIG", (dir_ / "config" / "config.json").native()},
             {"VI_VIVUROVAD_CONFIG", std::nullopt},
             {"VELMAR_LOG_DIR", std::nullopt},
             {"VI_VIVUROVAD_LOG_DIR", std::nullopt}} {
    fs::create_directories(dir_ / "home" / "Downloads");
    fs::create_directories(config());
  }

  fs::path config() const { return dir_ / "config"; }
  fs::path queue_dir() const { return dir_ / "queue"; }
  fs::path downloads() const { return dir_ / "home" / "Downloads"; }
  fs::path event_log() const { return config() / "logs" / "shell-events.jsonl"; }

  std::string config_json(const std::string& pattern) const {
    return replace_all(pattern, "QUEUE", (queue_dir() / "queue.db").string());
  }

  void write_audit_logs() const {
    dir_.write("queue/audit.log", "audit now\n");
    dir_.write("queue/audit.log.1", "audit before\n");
  }

  // Writes the bundle, checks where it went and reads it back.
  ZipListing export_bundle(const fs::path& expected_dir) {
    const auto path = diag::write_diagnostics_bundle();
    if (!path) {
      ADD_FAILURE() << path.error();
      return {};
    }
    EXPECT_EQ(path->parent_path(), expected_dir);
    EXPECT_TRUE(std::regex_match(path->filename().string(), kStampedName)) << *path;
    EXPECT_TRUE(fs::is_regular_file(*path));
    auto listing = read_zip(*path);
    EXPECT_EQ(listing.error, "");
    return listing;
  }

  TempDir dir_{"velmar-bundle"};
  ScopedEnv env_;
};

void expect_stored_as_specified(const ZipEntry& e) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(e.method, 8) << "Deflate";
  EXPECT_TRUE(e.level6) << "the stream is zlib's at level 6";
  EXPECT_THAT(e.date_time, ElementsAre(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(e.local_time, 0);
  EXPECT_EQ(e.local_date, 0x21);
  EXPECT_EQ(e.mode, 0100644u);
  EXPECT_EQ(e.system, 3) << "Unix attributes";
  EXPECT_EQ(e.extra, "") << "no extra field (it could carry real time stamps)";
}

TEST_F(BundleTest, EntriesInOrderWithTheirContent) {
  dir_.write("config/config.json", config_json(kConfigWithSecrets));
  dir_.write("config/usage-stats.json", R"({"x": 1})"
                                        "\n");
  dir_.write("config/mcp-tokens.json", R"({"token":"TOKEN-SECRET"})");
  dir_.write("config/mcp-tools-cache.json", "{}");
  dir_.write("config/field-options-decisions.json", "{}");
  dir_.write("config/config.json.bak-20240101-000000", "OLD-CONFIG-SECRET");
  dir_.write("config/logs/shell-events.jsonl", "{\"event\":\"a\"}\n");
  dir_.write("config/logs/b.log", "bee\n");
  dir_.write("config/logs/B.log", "upper bee\n");
  dir_.write("config/logs/a.log", "");
  dir_.write("config/logs/\xc3\xa9t\xc3\xa9.log", "summer\n");
  dir_.write("config/logs/bad\xff.log", "not unicode\n");
  dir_.write("config/logs/sub/inner.log", "inside\n");
  fs::create_symlink(config() / "mcp-tokens.json", config() / "logs" / "link.log");
  dir_.write("config/crash/crash-20250101-000000000.json", R"({"kind":"panic"})");
  dir_.write("config/crash/crash-20240101-000000000.json.ack", R"({"kind":"old"})");
  dir_.write("config/crash/session.lock", R"({"pid":1})");
  write_audit_logs();

  const auto listing = export_bundle(downloads());
  EXPECT_THAT(listing.names(),
              ElementsAre("manifest.json", "system.json", "config.json", "usage-stats.json",
                          "logs/B.log", "logs/a.log", "logs/b.log", "logs/shell-events.jsonl",
                          "logs/\xc3\xa9t\xc3\xa9.log", "crash/crash-20240101-000000000.json.ack",
                          "crash/crash-20250101-000000000.json", "crash/session.lock", "audit.log",
                          "audit.log.1"));
  for (const auto& e : listing.entries) expect_stored_as_specified(e);

  const std::regex manifest("\\{\"created_at\":\"" + kTs +
                            "\",\"produced_by\":\"velmar-shell\",\"schema\":1\\}");
  const std::regex system("\\{\"app_version\":\"4\\.0\\.0\",\"created_at\":\"" + kTs +
                          "\",\"machine\":\"x86_64\",\"platform\":\"linux\"\\}");
  EXPECT_TRUE(std::regex_match(listing.find("manifest.json")->data, manifest))
      << listing.find("manifest.json")->data;
  EXPECT_TRUE(std::regex_match(listing.find("system.json")->data, system))
      << listing.find("system.json")->data;
  EXPECT_EQ(listing.find("config.json")->data, config_json(kConfigRedacted));
  EXPECT_EQ(listing.find("usage-stats.json")->data, "{\"x\": 1}\n");
  EXPECT_EQ(listing.find("logs/a.log")->data, "");
  EXPECT_EQ(listing.find("logs/b.log")->data, "bee\n");
  EXPECT_EQ(listing.find("crash/session.lock")->data, R"({"pid":1})");
  EXPECT_EQ(listing.find("audit.log")->data, "audit now\n");
  EXPECT_EQ(listing.find("audit.log.1")->data, "audit before\n");
  for (const auto& e : listing.entries) {
    EXPECT_THAT(e.data, Not(HasSubstr("SECRET"))) << e.name;
  }
}

// Bundles are named to the second: a second export within it replaces the
// first archive whole, rather than failing or leaving a mix of the two.
TEST_F(BundleTest, TwoExportsWithinOneSecondLeaveTheSecondArchive) {
  std::optional<fs::path> first;
  std::optional<fs::path> second;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dir_.write("config/logs/a.log", std::string(50'000, 'x') + "first\n");
    first = diag::write_diagnostics_bundle().value();
    dir_.write("config/logs/a.log", "second\n");
    second = diag::write_diagnostics_bundle().value();
    if (*first == *second) break;
    fs::remove(*first);
    fs::remove(*second);
  }
  ASSERT_EQ(first, second) << "never two exports within one second";
  const auto listing = read_zip(*second);
  EXPECT_EQ(listing.error, "");
  ASSERT_NE(listing.find("logs/a.log"), nullptr);
  EXPECT_EQ(listing.find("logs/a.log")->data, "second\n");
  std::size_t bundles = 0;
  for (const auto& entry : fs::directory_iterator(downloads())) bundles += entry.is_regular_file();
  EXPECT_EQ(bundles, 1u);
}

TEST_F(BundleTest, DeflateLevelIsSixNotAnother) {
  // Text varied enough that zlib's levels 1, 6 and 9 give different streams.
  std::mt19937 random(7);
  std::string text;
  const char* words[] = {"backend", "ready", "port", "restart", "engine", "warn", "info", "slow"};
  while (text.size() < 300'000) {
    text += fmt::format("{} {} {} {}\n", random() % 100000, words[random() % 8],
                        words[random() % 8], random() % 997);
  }
  dir_.write("config/logs/big.log", text);
  const auto listing = export_bundle(downloads());
  const auto* big = listing.find("logs/big.log");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->data, text);
  EXPECT_TRUE(big->level6);
  EXPECT_FALSE(big->level1) << "the data cannot tell the levels apart";
  EXPECT_FALSE(big->level9) << "the data cannot tell the levels apart";
}

TEST_F(BundleTest, ConfigurationDecidesTheConfigAndAuditEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config.json at all
    std::vector<std::string> expected;
    std::optional<std::string> config_entry = std::nullopt;
  };
  const std::vector<std::string> none = {"manifest.json", "system.json"};
  const std::vector<std::string> config_only = {"manifest.json", "system.json", "config.json"};
  const std::vector<std::string> all = {"manifest.json", "system.json", "config.json", "audit.log",
                                        "audit.log.1"};
  const Case cases[] = {
      {"missing", std::nullopt, none},
      {"not JSON", "{\"queue_path\": ", none},
      {"empty", "", none},
      {"two documents", "{} {}", none},
      {"not UTF-8", "{\"queue_path\": \"QUEUE\", \"x\": \"\xff\"}", none},
      {"too deeply nested", std::string(200, '[') + std::string(200, ']'), none},
      {"queue_path a number", R"({"queue_path": 5})", config_only, R"({"queue_path":5})"},
      {"queue_path a root alone has no parent", R"({"queue_path": "/"})", config_only},
      {"no queue_path", R"({"a": [1, 2]})", config_only, R"({"a":[1,2]})"},
      {"top level an array", R"([{"queue_path": "QUEUE"}])", config_only},
      {"queue_path a text with a parent", R"({"queue_path": "QUEUE"})", all},
      {"mcp_servers an object is redacted as well",
       R"({"mcp_servers": {"s": {"env": {"A": "1"}, "headers": {"B": 2}}}})", config_only,
       R"({"mcp_servers":{"s":{"env":{"A":"[redacted]"},"headers":{"B":"[redacted]"}}}})"},
      {"queue_path survives the redaction of its URL-like neighbours",
       R"({"queue_path": "QUEUE", "url": "https://u:p@h/x?k=v"})", all},
  };
  write_audit_logs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config() / "config.json");
    fs::remove_all(config() / "logs");  // the previous round's "bundle_exported"
    if (c.config) dir_.write("config/config.json", config_json(*c.config));
    const auto listing = export_bundle(downloads());
    EXPECT_THAT(listing.names(), ElementsAreArray(c.expected));
    if (c.config_entry) {
      EXPECT_EQ(listing.find("config.json")->data, *c.config_entry);
    }
    for (const auto& entry : fs::directory_iterator(downloads())) fs::remove(entry.path());
  }
}

TEST(BundleRedaction, EveryShapeThatCanHoldASecret) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"the documented case", R"({"mcp_servers":[{"name":"x","env":{"A":"1"},"headers":{"B":2}}]})",
       R"({"mcp_servers":[{"env":{"A":"[redacted]"},"headers":{"B":"[redacted]"},"name":"x"}]})"},
      {"every value type, nested ones replaced whole",
       R"({"mcp_servers":[{"env":{"A":null,"B":[1],"C":{"D":"x"},"E":true}}]})",
       R"({"mcp_servers":[{"env":{"A":"[redacted]","B":"[redacted]","C":"[redacted]","E":"[redacted]"}}]})"},
      {"several servers; a server written as text goes whole, other elements stay",
       R"({"mcp_servers":["s",1,{"headers":{"H":"h"}},{"env":{}}]})",
       R"({"mcp_servers":["[redacted]",1,{"headers":{"H":"[redacted]"}},{"env":{}}]})"},
      {"env and headers as lists and texts, args element by element",
       R"({"mcp_servers":[{"env":["A=1"],"headers":"B: 2","args":["--x"]}]})",
       R"({"mcp_servers":[{"args":["[redacted]"],"env":["A=[redacted]"],"headers":"B: [redacted]"}]})"},
      {"mcp_servers an object of servers", R"({"mcp_servers":{"s":{"env":{"A":"1"}}}})",
       R"({"mcp_servers":{"s":{"env":{"A":"[redacted]"}}}})"},
      {"env and headers at any depth", R"({"env":{"A":"1"},"servers":[{"env":{"A":"1"}}]})",
       R"({"env":{"A":"[redacted]"},"servers":[{"env":{"A":"[redacted]"}}]})"},
      {"not an object", R"([{"mcp_servers":[{"env":{"A":"1"}}]}])",
       R"([{"mcp_servers":[{"env":{"A":"[redacted]"}}]}])"},
      {"secret keys at any depth: their texts go, numbers and shapes stay",
       R"({"llm":{"api_key":"k","model":"m"},"openai_api_key":"o","oauth":{"clientSecret":)"
       R"({"x":1,"y":"s"},"refresh_token":"r","APIKey":["a",2,true,null]},"author":"me",)"
       R"("keyboard":"us","token":7,"password":false})",
       R"({"author":"me","keyboard":"us","llm":{"api_key":"[redacted]","model":"m"},)"
       R"("oauth":{"APIKey":["[redacted]",2,true,null],"clientSecret":{"x":1,"y":"[redacted]"},)"
       R"("refresh_token":"[redacted]"},"openai_api_key":"[redacted]","password":false,"token":7})"},
      {"tool servers at any depth and in any shape",
       R"({"x":{"mcp_servers":{"gh":{"transport":{"args":["--pat","P"],"env":{"T":"E"},)"
       R"("headers":["H: V"]},"name":"gh"}}},"mcp":{"servers":[{"command":{"args":["A"]}}]},)"
       R"("mcpServers":[{"args":"one text"}],"other":{"args":["kept"]}})",
       R"({"mcp":{"servers":[{"command":{"args":["[redacted]"]}}]},"mcpServers":[{"args":)"
       R"("[redacted]"}],"other":{"args":["kept"]},"x":{"mcp_servers":{"gh":{"name":"gh",)"
       R"("transport":{"args":["[redacted]","[redacted]"],"env":{"T":"[redacted]"},)"
       R"("headers":["H: [redacted]"]}}}}})"},
      {"a flag and its value as two items of any list",
       R"({"run":["srv","--api-key","K","--max-tokens","5","--token=T","--verbose",)"
       R"("--secret and more words","kept"]})",
       R"({"run":["srv","--api-key","[redacted]","--max-tokens","5","--token=[redacted]",)"
       R"("--verbose","--secret [redacted] more words","kept"]})"},
      {"lists of pairs and of named values",
       R"({"headers":[["Authorization","Bearer t"],{"name":"X-Key","value":"v"},7]})",
       R"({"headers":[["Authorization","[redacted]"],{"name":"X-Key","value":"[redacted]"},"[redacted]"]})"},
      {"URLs keep scheme, host and path",
       R"({"mcp_servers":[{"url":"https://me:pw@mcp.example:8443/sse?api_key=s&v=1#frag"}],)"
       R"("plain":"not a url ?a=b"})",
       R"({"mcp_servers":[{"url":"https://mcp.example:8443/sse?api_key=[redacted]&v=[redacted]"}],)"
       R"("plain":"not a url ?a=b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diag::redact_config(json::parse(c.input)).dump(), c.expected);
  }
}

// Every field of the backend's configuration that the app reads or writes,
// section by section, kept or blanked by its meaning: a name that says where
// a secret lives, how it is kept, whether it is there, its type or its address
// stays, with its value, for support; the secret itself goes.
TEST(BundleRedaction, EveryConfigurationFieldByItsMeaning) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // empty: comes back unchanged
  };
  const Case cases[] = {
      {"the AI provider, its profiles and where its key lives",
       R"({"llm":{"provider":"openai_compatible","model":"gpt-x","base_url":"https://llm.example/v1",)"
       R"("api_key_env":"OPENAI_API_KEY","engine_context_length":8192,"disable_thinking":false,)"
       R"("managed_local":false,"api_key_present":true,"api_key_source":"keychain",)"
       R"("key_storage_backend":"file","api_key":"sk-live-1","profiles":{"openai":{"model":"gpt-y",)"
       R"("base_url":"https://api.example/v1","api_key_env":"OPENAI_KEY",)"
       R"("engine_context_length":4096,"disable_thinking":true}}}})",
       R"({"llm":{"api_key":"[redacted]","api_key_env":"OPENAI_API_KEY","api_key_present":true,)"
       R"("api_key_source":"keychain","base_url":"https://llm.example/v1","disable_thinking":false,)"
       R"("engine_context_length":8192,"key_storage_backend":"file","managed_local":false,)"
       R"("model":"gpt-x","profiles":{"openai":{"api_key_env":"OPENAI_KEY",)"
       R"("base_url":"https://api.example/v1","disable_thinking":true,)"
       R"("engine_context_length":4096,"model":"gpt-y"}},"provider":"openai_compatible"}})"},
      {"a coding client's updates", R"({"llm_clients":{"claude":{"auto_update":false}}})", ""},
      {"diagnostics",
       R"({"diagnostics":{"consented_at":"2025-01-31T08:05:09Z","crash_prompt_enabled":true,)"
       R"("logs_dir":"/home/u/logs","retention_days":14,"usage_stats_enabled":true,"verbose":false}})",
       ""},
      {"shortcuts: an action's accelerator, a shortcut's key",
       R"({"hotkeys":{"mute":"CommandOrControl+Alt+M","question":"","summary":"CommandOrControl+Alt+S"},)"
       R"("shortcuts":[{"action":"summary","key":"CommandOrControl+Alt+S"}]})",
       ""},
      {"recording consent", R"({"consent":{"others_dont_ask":true}})", ""},
      {"recording and storage",
       R"({"storage":{"auto_briefing_enabled":false,"auto_briefing_interval_hours":1,)"
       R"("auto_record_calendar":false,"auto_summarize_sessions":true,"cloud_audio_enabled":false,)"
       R"("diarization_auto":false,"diarization_available":{"models_ready":false,"ok":true,)"
       R"("reason":"r"},"diarization_embedding_model":"titanet_en","diarization_embedding_models":)"
       R"({"titanet_en":"TitaNet"},"diarization_enabled":false,"diarization_engine":"local",)"
       R"("diarization_max_speakers":0,"openai_audio_key_present":false,)"
       R"("openai_transcription_model":"gpt-transcribe","parakeet_model":"mlx/parakeet",)"
       R"("recording_max_block_minutes":60,"recording_silence_gap_minutes":5,)"
       R"("save_recordings":false,"save_transcripts":true,"session_ask_max_tokens":1000,)"
       R"("session_summary_max_tokens":1200,"stt_engine":"whisper","trash_retention_days":30,)"
       R"("whisper_model":"small.en","working_hours_end":17,"working_hours_start":9}})",
       ""},
      {"voice triggers",
       R"({"triggers":{"enabled":true,"question_alerts_enabled":true,"rules":[{"category":null,)"
       R"("destination":"notes","enabled":true,"label":"Idea","phrases":["note that"],)"
       R"("prompt":"Summarise","prompt_default":"Default"}],"user_names":["Ana"]}})",
       ""},
      {"tool servers: their names, transport, address, tools, sign-in state and token store",
       R"({"mcp":{"authenticated":{"docs":null,"gh":true},"servers":[{"args":["-y","server-gh"],)"
       R"("command":"npx","enabled":true,"env":{"GITHUB_TOKEN":"ghp_1"},"headers":{},"id":"gh",)"
       R"("name":"GitHub","transport":"stdio","url":null},{"args":[],"command":null,)"
       R"("enabled":false,"env":{},"headers":{"Authorization":"Bearer t"},"id":"docs",)"
       R"("name":"Docs","transport":"http","url":"https://mcp.example/sse"}],"token_backend":)"
       R"("keyring","tools":{"gh":[{"name":"search"}]}}})",
       R"({"mcp":{"authenticated":{"docs":null,"gh":true},"servers":[{"args":["[redacted]",)"
       R"("[redacted]"],"command":"npx","enabled":true,"env":{"GITHUB_TOKEN":"[redacted]"},)"
       R"("headers":{},"id":"gh","name":"GitHub","transport":"stdio","url":null},{"args":[],)"
       R"("command":null,"enabled":false,"env":{},"headers":{"Authorization":"[redacted]"},)"
       R"("id":"docs","name":"Docs","transport":"http","url":"https://mcp.example/sse"}],)"
       R"("token_backend":"keyring","tools":{"gh":[{"name":"search"}]}}})"},
      {"prompts and their placeholders' tokens",
       R"({"prompts":[{"default":"Sum {transcript}","description":"d","group":"Sessions",)"
       R"("id":"summary","label":"Summary","locked_prefix":"p","locked_suffix":"s",)"
       R"("override":"","placeholders":[{"hint":"the transcript","token":"{transcript}"}]}]})",
       ""},
      {"tags and execution",
       R"({"execution":{"dry_run":true},"tags":{"capture_mode":"strict",)"
       R"("tags":["work"]}})",
       ""},
      {"integrations and the Microsoft sign-in settings",
       R"({"integrations":[{"capabilities":["email"],"config":{"accounts":["a@b.example"],)"
       R"("calendar_back_days":7,"calendar_forward_days":30,"calendars":[{"account":)"
       R"("a@b.example","name":"Cal"}],"exclude_senders":["noreply@"],"mail_app":"Mail",)"
       R"("mail_limit":100},"display_name":"Work","instance_id":"i1","paused":false,)"
       R"("provider":"local_outlook","sync_interval_min":10}],"provider_auth":{"msgraph":)"
       R"({"client_id":"00000000-0000-0000-0000-000000000000","tenant":"common"}}})",
       ""},
      {"the audit queue", R"({"queue_path":"/home/u/.local/share/velmar/queue.db"})", ""},
      {"secrets under any of their names",
       R"({"vault":{"connectionString":"Endpoint=sb://x/;SharedAccessKey=k","connection_string":)"
       R"("Server=x","jwt":"eyJ.a.b","mnemonic":"abandon ability","otp":"123456","passcode":)"
       R"("1234","pin":"0000","private":"-----BEGIN","sas":"sv=1&sig=x","seed":"s w","session":)"
       R"("s1","sessionId":"s3","sessionid":"s2","signature":"sig"}})",
       R"({"vault":{"connectionString":"[redacted]","connection_string":"[redacted]","jwt":)"
       R"("[redacted]","mnemonic":"[redacted]","otp":"[redacted]","passcode":"[redacted]",)"
       R"("pin":"[redacted]","private":"[redacted]","sas":"[redacted]","seed":"[redacted]",)"
       R"("session":"[redacted]","sessionId":"[redacted]","sessionid":"[redacted]",)"
       R"("signature":"[redacted]"}})"},
      {"webhooks: the address keeps its host, the path is the secret",
       R"({"notify":{"channel_url":"https://discord.com/api/webhooks/1/tok","webhook":)"
       R"("https://hooks.slack.com/services/T/B/X","webhook_id":"abc","webhook_url":)"
       R"("https://ci.example/notify/abc123"}})",
       R"({"notify":{"channel_url":"https://discord.com/[redacted]","webhook":)"
       R"("https://hooks.slack.com/[redacted]","webhook_id":"[redacted]","webhook_url":)"
       R"("https://ci.example/[redacted]"}})"},
      {"below a credential's name, only what says where it lives stays",
       R"({"credentials":{"client_id":"c1","env":{"A":"x"},"value":"v"}})",
       R"({"credentials":{"client_id":"c1","env":{"A":"[redacted]"},"value":"[redacted]"}})"},
      {"a tool server written as one text",
       R"({"mcp_servers":["npx -y srv --verbose abc",{"name":"kept"}]})",
       R"({"mcp_servers":["[redacted]",{"name":"kept"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json input = json::parse(c.input);
    EXPECT_EQ(diag::redact_config(input), json::parse(c.expected.empty() ? c.input : c.expected));
  }
}

TEST(BundleRedaction, SecretWordsInKeys) {
  const std::pair<const char*, bool> cases[] = {
      {"api_key", true},
      {"refreshToken", true},
      {"client_secret", true},
      {"OPENAI_API_KEY", true},
      {"APIKey", true},
      {"x-api-key", true},
      {"Authorization", true},
      {"cookies", true},
      {"db.password", true},
      {"passwd", true},
      {"credentials", true},
      {"bearer", true},
      {"apikey", true},
      {"APIKEY", true},
      {"accesstoken", true},
      {"clientsecret", true},
      {"dbPassword", true},
      {"auth", true},
      {"pat", true},
      {"github_pat", true},
      {"pwd", true},
      {"passphrase", true},
      {"dsn", true},
      {"sentry_dsn", true},
      {"AccountKey", true},
      {"key", true},
      {"--api-key", true},
      {"api_tokens", true},
      {"jwt", true},
      {"signature", true},
      {"session", true},
      {"sessionid", true},
      {"sessionId", true},
      {"session_id", true},
      {"passcode", true},
      {"pin", true},
      {"otp", true},
      {"totp", true},
      {"private", true},
      {"seed", true},
      {"mnemonic", true},
      {"sas", true},
      {"connection_string", true},
      {"connectionString", true},
      {"ConnStr", true},
      {"api_key_env", false},
      {"api_key_source", false},
      {"api_key_present", false},
      {"key_storage_backend", false},
      {"token_backend", false},
      {"token_url", false},
      {"private_key_path", false},
      {"session_id_file", false},
      {"client_secret_name", false},
      {"max_tokens", false},
      {"max_output_tokens", false},
      {"token_budget", false},
      {"sort_key", false},
      {"record_key", false},
      {"public_key", false},
      {"cookie_consent", false},
      {"passwords_enabled", false},
      {"auth_type", false},
      {"maxtokens", false},
      {"hotkey", false},
      {"--max-tokens", false},
      {"author", false},
      {"keyboard", false},
      {"monkey", false},
      {"tokenizer", false},
      {"passwordless", false},
      {"name", false},
      {"", false},
      {"__", false},
  };
  for (const auto& [key, secret] : cases) EXPECT_EQ(diag::is_secret_key(key), secret) << key;
}

// Credentials written inside texts: connection strings and command lines.
TEST(BundleRedaction, CredentialsInsideTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"Server=x;User Id=u;Password=p;Database=d",
       "Server=x;User Id=u;Password=[redacted];Database=d"},
      {"Server=x;Password=with blanks", "Server=x;Password=[redacted]"},
      {"server=x;PWD = {a;b};db=d", "server=x;PWD =[redacted];db=d"},
      {"host=h user=u password=p dbname=d", "host=h user=u password=[redacted] dbname=d"},
      {"AccountName=a;AccountKey=k==;EndpointSuffix=s",
       "AccountName=a;AccountKey=[redacted];EndpointSuffix=s"},
      {"npx srv --token SECRET --port 1", "npx srv --token [redacted] --port 1"},
      {"npx srv --api-key=SECRET", "npx srv --api-key=[redacted]"},
      {"run --password 'two words' --secret \"x y\" --x",
       "run --password [redacted] --secret [redacted] --x"},
      {"curl -H 'Authorization: Bearer abc.def' u", "curl -H 'Authorization: Bearer [redacted] u"},
      {"ends with --token", "ends with --token"},
      {"--max-tokens 5 --sort-key=name --limit=3", "--max-tokens 5 --sort-key=name --limit=3"},
      {"a == b, x=1", "a == b, x=1"},
      {"https://h/db;password=x?a=1", "https://h/db;password=[redacted]"},
      {"--secret=S --port 8", "--secret=[redacted] --port 8"},
      {"pwd={a}b};x=1", "pwd=[redacted];x=1"},
      {"srv --token a b; Password=c d;e", "srv --token [redacted]; Password=[redacted];e"},
      {"--token password=x", "--token [redacted]"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(diag::redact_config(json{{"text", input}})["text"], expected) << input;
  }
}

TEST(BundleRedaction, UrlsLoseUserInfoQueryValuesAndFragment) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://u:pw@h:1/p?a=1&b&c=3#t", "https://h:1/p?a=[redacted]&b=[redacted]&c=[redacted]"},
      {"wss://tok@h", "wss://h"},
      {"http://h?x=1", "http://h?x=[redacted]"},
      {"http://h/a@b", "http://h/a@b"},
      {"https://hooks.slack.com/services/T0/B0/XyZ", "https://hooks.slack.com/[redacted]"},
      {"https://discord.com/api/webhooks/1/tok?wait=1",
       "https://discord.com/[redacted]?wait=[redacted]"},
      {"https://org.webhook.office.com/webhookb2/x@y/IncomingWebhook/z",
       "https://org.webhook.office.com/[redacted]"},
      {"https://ci.example/hooks/abc", "https://ci.example/[redacted]"},
      {"https://hooks.example", "https://hooks.example"},
      {"no scheme ://x", std::nullopt},
      {"://x", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(diag::redact_url(input), expected) << input;
}

// Every secret of a configuration a user could have, planted with a value
// that is unique in the whole bundle: none of them may be found in any entry's
// unpacked bytes.
TEST_F(BundleTest, PlantedSecretsAreAbsentFromEveryUnpackedEntry) {
  const std::vector<std::string> secrets = {"SEKRIT-llm-api-key",
                                            "SEKRIT-openai",
                                            "SEKRIT-client-secret",
                                            "SEKRIT-refresh-token",
                                            "SEKRIT-args-token",
                                            "SEKRIT-url-query",
                                            "SEKRIT-url-password",
                                            "SEKRIT-header-list",
                                            "SEKRIT-env-text",
                                            "SEKRIT-env-object",
                                            "SEKRIT-header-object",
                                            "SEKRIT-pair-list",
                                            "SEKRIT-nested-password",
                                            "SEKRIT-cookie",
                                            "SEKRIT-apikey",
                                            "SEKRIT-APIKEY",
                                            "SEKRIT-accesstoken",
                                            "SEKRIT-clientsecret",
                                            "SEKRIT-auth",
                                            "SEKRIT-pat",
                                            "SEKRIT-pwd",
                                            "SEKRIT-passphrase",
                                            "SEKRIT-dsn",
                                            "SEKRIT-dsn-password",
                                            "SEKRIT-libpq",
                                            "SEKRIT-flag-space",
                                            "SEKRIT-flag-eq",
                                            "SEKRIT-flag-pw",
                                            "SEKRIT-flag-secret",
                                            "SEKRIT-map-arg",
                                            "SEKRIT-map-env",
                                            "SEKRIT-map-header",
                                            "SEKRIT-list-arg",
                                            "SEKRIT-token-list",
                                            "SEKRIT-bearer"};
  const std::string config = R"({
    "llm": {"api_key": "SEKRIT-llm-api-key", "model": "kept-model"},
    "openai_api_key": "SEKRIT-openai",
    "oauth": {"google": {"client_id": "kept-client", "client_secret": "SEKRIT-client-secret",
                         "refresh_token": "SEKRIT-refresh-token"}},
    "mcp_servers": [
      {"name": "kept-name", "command": "npx", "args": ["--token", "SEKRIT-args-token"],
       "url": "https://user:SEKRIT-url-password@mcp.example/sse?api_key=SEKRIT-url-query",
       "headers": ["Authorization: Bearer SEKRIT-header-list"],
       "env": ["GITHUB_TOKEN=SEKRIT-env-text"]},
      {"name": "second", "env": {"A": "SEKRIT-env-object"},
       "headers": {"X-Api-Key": "SEKRIT-header-object"}},
      {"name": "third", "headers": [["Cookie", "SEKRIT-pair-list"]]}
    ],
    "integrations": [{"smtp": {"deep": {"password": "SEKRIT-nested-password"}}}],
    "sessionCookie": "SEKRIT-cookie",
    "apikey": "SEKRIT-apikey", "APIKEY": "SEKRIT-APIKEY", "accesstoken": "SEKRIT-accesstoken",
    "clientsecret": "SEKRIT-clientsecret", "auth": "SEKRIT-auth",
    "git": {"pat": "SEKRIT-pat", "pwd": "SEKRIT-pwd", "passphrase": "SEKRIT-passphrase"},
    "db": {"dsn": "postgres://u@h/SEKRIT-dsn",
           "connection": "Server=x;User Id=kept-user;Password=SEKRIT-dsn-password;Database=kept-db",
           "libpq": "host=h password=SEKRIT-libpq dbname=kept-dbname"},
    "launch": "npx srv --api-key SEKRIT-flag-space --token=SEKRIT-flag-eq --password SEKRIT-flag-pw --secret=SEKRIT-flag-secret --port 8",
    "hook": ["curl", "-H", "Authorization: Bearer SEKRIT-bearer"],
    "tools": {"mcp_servers": {"gh": {"transport": {"args": ["--x", "SEKRIT-map-arg"],
                                                     "env": {"GH": "SEKRIT-map-env"},
                                                     "headers": {"H": "SEKRIT-map-header"}}}}},
    "mcp": {"servers": [{"name": "listed", "transport": {"args": ["SEKRIT-list-arg"]}}]},
    "api_tokens": ["SEKRIT-token-list"],
    "limits": {"max_tokens": 4096, "max_output_tokens": 1024, "token_budget": 20000,
               "sort_key": "created_at", "record_key": "rk-7", "cookie_consent": true,
               "passwords_enabled": false, "token": 12, "secret": null, "auth_type": "oauth"}
  })";
  dir_.write("config/config.json", config);
  const auto listing = export_bundle(downloads());
  ASSERT_NE(listing.find("config.json"), nullptr);
  for (const auto& entry : listing.entries) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(entry.data.find(secret), std::string::npos) << secret << " in " << entry.name;
    }
  }
  // What support needs stays readable.
  const std::string& copy = listing.find("config.json")->data;
  for (const char* kept : {"kept-model", "kept-client", "kept-name", "mcp.example/sse", "npx",
                           "GITHUB_TOKEN=", "Authorization: ", "X-Api-Key", "kept-user", "kept-db",
                           "kept-dbname", "--port 8", "listed"}) {
    EXPECT_THAT(copy, HasSubstr(kept));
  }
  // Settings that only look like secrets come back unchanged, byte for byte.
  const json parsed = json::parse(copy);
  const json original = json::parse(config);
  for (const char* pointer :
       {"/limits/max_tokens", "/limits/max_output_tokens", "/limits/token_budget",
        "/limits/sort_key", "/limits/record_key", "/limits/cookie_consent",
        "/limits/passwords_enabled", "/limits/token", "/limits/secret", "/limits/auth_type",
        "/llm/model", "/oauth/google/client_id"}) {
    SCOPED_TRACE(pointer);
    const json::json_pointer at(pointer);
    ASSERT_TRUE(parsed.contains(at));
    EXPECT_EQ(parsed[at], original[at]);
    const std::string name = std::string(pointer).substr(std::string(pointer).rfind('/') + 1);
    EXPECT_THAT(copy, HasSubstr(fmt::format("\"{}\":{}", name, original[at].dump())));
  }
}

TEST_F(BundleTest, NoDownloadsFolderPutsTheBundleInTheConfigDirectory) {
  fs::remove(downloads());
  const auto listing = export_bundle(config());
  EXPECT_THAT(listing.names(), ElementsAre("manifest.json", "system.json"));
}

TEST_F(BundleTest, DownloadsThatIsAFileDoesNotCount) {
  fs::remove(downloads());
  dir_.write("home/Downloads", "a file");
  export_bundle(config());
}

TEST_F(BundleTest, MissingConfigDirectoryIsCreatedForTheBundle) {
  fs::remove(downloads());
  fs::remove_all(config());
  export_bundle(config());
}

TEST_F(BundleTest, LogDirectoryWithItsCrashFolderInside) {
  // VELMAR_LOG_DIR puts the crash directory inside the log directory.
  env_.set("VELMAR_LOG_DIR", (dir_ / "logs").native());
  dir_.write("logs/backend.log", "b\n");
  dir_.write("logs/crash/crash-20250101-000000000.json", "{}");
  dir_.write("logs/crash/session.lock", "{}");
  const auto listing = export_bundle(downloads());
  EXPECT_THAT(listing.names(),
              ElementsAre("manifest.json", "system.json", "logs/backend.log",
                          "crash/crash-20250101-000000000.json", "crash/session.lock"));
}

TEST_F(BundleTest, SecretFilesStayOutWhenTheLogDirectoryIsTheConfigDirectory) {
  env_.set("VELMAR_LOG_DIR", config().native());
  dir_.write("config/config.json", R"({"mcp_servers":[{"env":{"K":"ENV-SECRET"}}]})");
  dir_.write("config/mcp-tokens.json", "TOKEN-SECRET");
  dir_.write("config/config.json.bak-20240101-000000", "BACKUP-SECRET");
  dir_.write("config/config.json.bak-20240101-000000_001", "BACKUP-SECRET");
  dir_.write("config/backend-runtime.json", R"({"token":"RUNTIME-SECRET"})");
  dir_.write("config/usage-stats.json", "{}");
  dir_.write("config/shell-events.jsonl", "{}\n");
  const auto listing = export_bundle(downloads());
  EXPECT_THAT(listing.names(),
              ElementsAre("manifest.json", "system.json", "config.json", "usage-stats.json",
                          "logs/shell-events.jsonl", "logs/usage-stats.json"));
  for (const auto& e : listing.entries) {
    EXPECT_THAT(e.data, Not(HasSubstr("SECRET"))) << e.name;
  }
}

TEST_F(BundleTest, SuccessIsLoggedWithTheProducerTag) {
  ASSERT_TRUE(diag::write_diagnostics_bundle());
  const auto log = read_file(event_log());
  const std::regex line(
      R"(\{"event":"bundle_exported","fields":\{"by":"velmar-shell"\},"level":"info",)"
      R"("source":"shell","ts":")" +
      kTs + "\"\\}\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(BundleTest, FolderThatCannotHoldTheFileGivesTheCreateErrorAndLogsNothing) {
  fs::remove(downloads());
  fs::remove_all(config());
  dir_.write("config", "a file where the config directory should be");
  const auto result = diag::write_diagnostics_bundle();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "create zip: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(event_log()));
}

TEST(ZipArchive, FinishFailureIsReportedAndTheArchiveDiscarded) {
  TempDir dir("velmar-zip");
  fs::create_directories(dir / "out");
  auto archive = diag::ZipArchive::create(dir / "out" / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  diag::zip_add_bytes(*archive, "x.txt", "x", {});
  // The folder disappears before the archive is written.
  fs::remove_all(dir / "out");
  const auto finished = archive->finish();
  ASSERT_FALSE(finished);
  EXPECT_THAT(finished.error(), StartsWith("finish zip: "));
  EXPECT_GT(finished.error().size(), std::string("finish zip: ").size());
}

TEST(ZipArchive, FileGoneBeforeTheArchiveIsWrittenAddsNothing) {
  TempDir dir("velmar-zip");
  const auto a = dir.write("in/a.log", "aaa");
  const auto b = dir.write("in/b.log", "bbb");
  const auto c = dir.write("in/c.log", "ccc");
  auto archive = diag::ZipArchive::create(dir / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  const diag::ZipEntryOptions options;
  diag::zip_add_file(*archive, options, a, "a.log");
  diag::zip_add_file(*archive, options, b, "b.log");
  diag::zip_add_file(*archive, options, c, "c.log");
  diag::zip_add_file(*archive, options, dir / "in" / "missing.log", "missing.log");
  diag::zip_add_file(*archive, options, dir / "in", "a-directory");
  fs::remove(b);
  ASSERT_TRUE(archive->finish());
  const auto listing = read_zip(dir / "a.zip");
  EXPECT_EQ(listing.error, "");
  EXPECT_THAT(listing.names(), ElementsAre("a.log", "c.log"));
  EXPECT_EQ(listing.find("c.log")->data, "ccc");
}

TEST(ZipArchive, PackedFilesAreOpenedOneAtATime) {
  // Far more entries than the process may hold open files while it packs them.
  TempDir dir("velmar-zip");
  const int count = 300;
  for (int i = 0; i < count; ++i) dir.write(fmt::format("in/{:04}.log", i), std::to_string(i));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::expected<void, std::string> finished = std::unexpected("not run");
  {
    auto archive = diag::ZipArchive::create(dir / "a.zip");
    if (archive) {
      diag::zip_add_dir(*archive, {}, dir / "in", "logs");
      finished = archive->finish();
    } else {
      finished = std::unexpected(archive.error());
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(finished) << finished.error();
  const auto listing = read_zip(dir / "a.zip");
  EXPECT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(listing.entries[i].name, fmt::format("logs/{:04}.log", i));
    EXPECT_EQ(listing.entries[i].data, std::to_string(i));
  }
}

// Runs `command` and gives its exit status and output.
std::pair<int, std::string> run_command(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {::pclose(pipe), out};
}

TEST(ZipArchive, EntriesOfEverySizeShareOneStreamAndReadBackWhole) {
  // One Deflate state serves all entries, reset between them: nothing of one
  // entry may leak into the next, whatever their sizes against the read and
  // write blocks, and each entry is still zlib's level-6 stream on its own.
  TempDir dir("velmar-zip");
  std::mt19937_64 random(7);
  const auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  const auto text = [](std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += fmt::format("line {} of a log\n", i);
    s.resize(n);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool as_file;
  };
  const std::vector<Case> cases = {
      {"empty.log", "", true},
      {"one.txt", "x", false},
      {"text-around-a-block.log", text((256 << 10) + 1), true},
      {"noise-several-blocks.bin", noise(3 << 20), true},
      {"after-noise.json", "{}", false},
      {"text-several-blocks.log", text(5 << 20), true},
      {"empty-bytes", "", false},
      {"last.log", text(4096), true},
  };
  auto archive = diag::ZipArchive::create(dir / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  for (const Case& c : cases) {
    if (c.as_file) {
      diag::zip_add_file(*archive, {}, dir.write("in/" + c.name, c.bytes), c.name);
    } else {
      diag::zip_add_bytes(*archive, c.name, c.bytes, {});
    }
  }
  ASSERT_TRUE(archive->finish());

  const auto listing = read_zip(dir / "a.zip");
  EXPECT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ZipEntry& e = listing.entries[i];
    EXPECT_EQ(e.name, cases[i].name);
    EXPECT_TRUE(e.data == cases[i].bytes) << e.name << ": " << e.data.size() << " bytes back";
    expect_stored_as_specified(e);
  }
  const auto [status, out] = run_command("unzip -tq '" + (dir / "a.zip").string() + "'");
  EXPECT_EQ(status, 0) << out;
}

TEST(ZipArchive, UnzipAgreesOnNamesModesAndTimes) {
  // A second independent reader: Info-ZIP's listing.
  TempDir dir("velmar-zip");
  auto archive = diag::ZipArchive::create(dir / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  diag::zip_add_bytes(*archive, "manifest.json", "{}", {});
  diag::zip_add_file(*archive, {}, dir.write("x.log", "x\n"), "logs/x.log");
  ASSERT_TRUE(archive->finish());
  const std::string command = "unzip -Z -l '" + (dir / "a.zip").string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(-rw-r--r--\s.*\sunx\s+2\s.*\sdefN\s+80-Jan-01 00:00 manifest\.json)")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(-rw-r--r--\s.*\sunx\s+2\s.*\sdefN\s+80-Jan-01 00:00 logs/x\.log)")))
      << out;
}

}  // namespace
