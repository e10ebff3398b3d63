/*
 * Checks start_engine end to end against a fake engine that records each run, and the fixture's
 * runs() reads those records back: arguments, environment, open descriptors, standard input and
 * pid. A start looks for a binary through environment variables, the installed and resource
 * folders and the search path. It probes a bare name with --version, spawns serve with its own
 * folders and variables, and waits until the port answers as that engine. Only then does it write
 * the runtime file and log engine_spawned. A failure returns an error text and logs
 * engine_spawn_failed, with the output's tail as stack where there is output. Clocks passed to
 * new_engine_app stand in for real waiting where a test needs time-outs.
 */
#include "engine/engine_start.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "engine/engine_control.h"
#include "engine/engine_paths.h"
#include "engine_fixture.h"
#include "platform/os/files.h"
#include "platform/os/net.h"
#include "support/fake_clock.h"

namespace velmar::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;

class StartEngine : public testing::EngineFixture {};

TEST_F(StartEngine, NoExecutableAnywhere) {
  // PATH names only empty-path, and no engine variable or engine folder is set, so every place
  // comes up empty.
  env_.set("PATH", (dir_ / "empty-path").native());
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the built-in AI engine binary was not found");
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  // A not-found failure carries only a detail and no bin field.
  EXPECT_EQ(failed[0]["fields"], (nlohmann::json{{"detail", "binary not found"}}));
  // Nothing new is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(fs::exists(engine_log()));
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
}

TEST_F(StartEngine, VersionProbeEndingWithCodeOneFindsNothing) {
  env_.set("PATH", testing::path_with(testing::kFakeEngineDir));
  // The fake's version run exits with 1. A binary on PATH counts only when that probe succeeds.
  env_.set("FAKE_ENGINE_VERSION_EXIT", "1");
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the built-in AI engine binary was not found");
  // The probe ran once, and serve never ran.
  ASSERT_EQ(runs("--version").size(), 1u);
  EXPECT_TRUE(runs("serve").empty());
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"], (nlohmann::json{{"detail", "binary not found"}}));
}

TEST_F(StartEngine, VersionProbeSucceedingRunsTheBareName) {
  env_.set("PATH", testing::path_with(testing::kFakeEngineDir));
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(runs("--version").size(), 1u);
  ASSERT_EQ(runs("serve").size(), 1u);
  const auto spawned = shell_events("engine_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  // A binary found through PATH is reported by its bare name, not by a resolved path.
  EXPECT_EQ(spawned[0]["fields"]["bin"], "ollama");
}

TEST_F(StartEngine, VersionProbeHasATimeLimitOnItsClock) {
  env_.set("PATH", testing::path_with(testing::kFakeEngineDir));
  // The probe's time limit is measured on the clock passed in.
  testing::FakeClock fake;
  // The fake clock's five seconds pass long before the interpreter has even started.
  EXPECT_FALSE(engine_on_search_path(fake));
  EXPECT_GE(fake.elapsed(), kVersionProbeLimit);
  // With the real clock the same PATH succeeds, so only the fake clock caused the failure above.
  EXPECT_TRUE(engine_on_search_path(time::system_clock()));
  env_.set("PATH", (dir_ / "empty-path").native());
  EXPECT_FALSE(engine_on_search_path(time::system_clock()));
}

// An engine planted in the folder the shell was started from is never found
// through an empty or relative PATH entry.
TEST_F(StartEngine, TheSearchPathNeverLeadsToTheWorkingDirectory) {
  // The engine is planted both in the working folder and in its bin/ child, matching the PATH
  // entries tried below.
  fs::create_directories(dir_ / "started-here/bin");
  fs::create_symlink(testing::kFakeEngine, dir_ / "started-here/ollama");
  fs::create_symlink(testing::kFakeEngine, dir_ / "started-here/bin/ollama");
  const auto previous = fs::current_path();
  fs::current_path(dir_ / "started-here");
  // ":" holds only empty entries, while "." and "bin" are relative; none may resolve against the
  // working folder.
  for (const char* search : {":", ".", "bin"}) {
    env_.set("PATH", search);
    EXPECT_FALSE(engine_on_search_path(time::system_clock())) << search;
  }
  // The loop uses EXPECT rather than ASSERT, so this restore still runs when a check fails.
  fs::current_path(previous);
  // The planted engine never even ran its version probe.
  EXPECT_TRUE(runs("--version").empty());
}

TEST_F(StartEngine, UnusableEngineBinIsPassedOverForTheResourceEngine) {
  auto& engine = new_engine_app();
  fs::create_directories(dir_ / "resources/ollama");
  fs::create_symlink(testing::kFakeEngine, dir_ / "resources/ollama/ollama");
  // A path that doesn't exist and a folder each make VELMAR_ENGINE_BIN unusable. Each start must
  // fall through to the resource engine instead of failing.
  for (const fs::path& unusable : {dir_ / "missing", dir_.path()}) {
    env_.set("VELMAR_ENGINE_BIN", unusable.native());
    const auto result = start_engine(engine.app);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Stopping between starts makes the second pass spawn anew; otherwise it would be answered
    // with the running engine's record.
    stop_engine(engine.app);
  }
  const auto spawned = shell_events("engine_spawned");
  ASSERT_EQ(spawned.size(), 2u);
  for (const auto& line : spawned) {
    EXPECT_EQ(line["fields"]["bin"], (dir_ / "resources/ollama/ollama").string());
  }
  // Passing over the variable logs no failure event.
  EXPECT_TRUE(shell_events("engine_spawn_failed").empty());
}

TEST_F(StartEngine, LegacyEngineBinVariableCounts) {
  // This variable is accepted in the same role as VELMAR_ENGINE_BIN.
  env_.set("VI_VIVUROVAD_ENGINE_BIN", testing::kFakeEngine.native());
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  EXPECT_EQ(shell_events("engine_spawned").at(0)["fields"]["bin"], testing::kFakeEngine.string());
}

TEST_F(StartEngine, InstalledEngineFolderIsTheThirdCandidate) {
  auto& engine = new_engine_app();
  fs::create_directories(dir_ / "data/engine/ollama");  // a folder: passed over
  fs::create_directories(dir_ / "data/engine/bin");
  // With ollama under data/engine being a folder, the link under data/engine/bin is the binary
  // used.
  fs::create_symlink(testing::kFakeEngine, dir_ / "data/engine/bin/ollama");
  ASSERT_TRUE(start_engine(engine.app).has_value());
  EXPECT_EQ(shell_events("engine_spawned").at(0)["fields"]["bin"],
            (dir_ / "data/engine/bin/ollama").string());
}

TEST_F(StartEngine, StartsWithItsFoldersEnvironmentAndRuntimeFile) {
  use_fake_engine();
  // This earlier output must be gone after the start, as checked at the end, so the log is
  // truncated, not appended to.
  dir_.write("logs/engine.log", "output of an earlier start\n");
  // An integer engine_context_length becomes OLLAMA_CONTEXT_LENGTH for the engine.
  dir_.write("data/config.json", R"({"llm":{"engine_context_length":8192}})");
  // The shell's HOME differs from the engine's, so the check below shows the engine's HOME is
  // replaced by its own home folder.
  env_.set("HOME", (dir_ / "shell-home").native());
  env_.set("FAKE_ENGINE_STDOUT", "time=1 level=INFO msg=listening\n");
  auto& engine = new_engine_app();

  const auto result = start_engine(engine.app);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->host, "127.0.0.1");
  EXPECT_NE(result->port, 0);
  EXPECT_EQ(get_engine_info(engine.app), *result);
  // Something really answers on the returned port by the time start_engine returns.
  EXPECT_TRUE(
      platform::os::tcp_connect(platform::os::SocketAddress::loopback_v4(result->port), 1000ms));

  EXPECT_TRUE(fs::is_directory(dir_ / "data/engine-home"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data/engine-models"));

  const auto serves = runs("serve");
  ASSERT_EQ(serves.size(), 1u);
  const auto& run = serves[0];
  EXPECT_EQ(run["argv"], nlohmann::json::array({"serve"}));
  EXPECT_EQ(run["env"]["HOME"], (dir_ / "data/engine-home").string());
  EXPECT_EQ(run["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(result->port));
  EXPECT_EQ(run["env"]["OLLAMA_MODELS"], (dir_ / "data/engine-models").string());
  EXPECT_EQ(run["env"]["OLLAMA_NOHISTORY"], "1");
  EXPECT_EQ(run["env"]["OLLAMA_CONTEXT_LENGTH"], "8192");
  // The rest of the shell's environment is inherited.
  EXPECT_EQ(run["env"]["VELMAR_LOG_DIR"], (dir_ / "logs").string());

  // The runtime record holds the pid the engine itself reported, in the compact, field-ordered
  // form checked in the paths tests.
  const std::uint32_t pid = run["pid"].get<std::uint32_t>();
  EXPECT_EQ(read_file(runtime_file()),
            nlohmann::ordered_json({{"host", "127.0.0.1"},
                                    {"port", result->port},
                                    {"models_dir", (dir_ / "data/engine-models").string()},
                                    {"pid", pid}})
                .dump());

  const auto spawned = shell_events("engine_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["level"], "info");
  EXPECT_EQ(spawned[0]["fields"], (nlohmann::json{{"bin", testing::kFakeEngine.string()},
                                                  {"log", engine_log().string()},
                                                  {"port", result->port}}));
  // The earlier start's output is gone; this one's arrives.
  EXPECT_TRUE(testing::eventually(
      [&] { return read_file(engine_log()) == "time=1 level=INFO msg=listening\n"; }));
}

TEST_F(StartEngine, NoContextLengthWithoutASetting) {
  use_fake_engine();
  // The same number written as 8192.0 is not an integer and sets no variable.
  dir_.write("data/config.json", R"({"llm":{"engine_context_length":8192.0}})");
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  EXPECT_FALSE(runs("serve").at(0)["env"].contains("OLLAMA_CONTEXT_LENGTH"));
}

TEST_F(StartEngine, ConfigThatIsNotJsonGivesNoVariableAndNoError) {
  use_fake_engine();
  // A config that doesn't parse only drops the variable; the start still succeeds and logs no
  // failure.
  dir_.write("data/config.json", "{not json");
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  EXPECT_FALSE(runs("serve").at(0)["env"].contains("OLLAMA_CONTEXT_LENGTH"));
  EXPECT_TRUE(shell_events("engine_spawn_failed").empty());
}

TEST_F(StartEngine, TenBillionIsLowered) {
  use_fake_engine();
  // 10000000000 exceeds the unsigned 32-bit range and is expected clamped to 4294967295, that
  // range's maximum.
  dir_.write("data/config.json", R"({"llm":{"engine_context_length":10000000000}})");
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  EXPECT_EQ(runs("serve").at(0)["env"]["OLLAMA_CONTEXT_LENGTH"], "4294967295");
}

TEST_F(StartEngine, FoldersInTheTemporaryDirectoryWithoutAppData) {
  use_fake_engine();
  env_.set("TMPDIR", (dir_ / "tmp").native());
  fs::create_directories(dir_ / "tmp");
  auto& engine = new_engine_app();
  // Without app data, home, models and the runtime file all fall back to TMPDIR, here dir_/tmp.
  engine.app.app_data_dir_.reset();
  const auto result = start_engine(engine.app);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp/engine-home"));
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp/engine-models"));
  EXPECT_TRUE(read_engine_runtime(read_file(dir_ / "tmp/engine-runtime.json")).has_value());
}

TEST_F(StartEngine, SecondStartAnswersTheSameRecordWithoutANewProcess) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_STDOUT", "ready\n");
  auto& engine = new_engine_app();
  const auto first = start_engine(engine.app);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Waiting for the output first keeps the log from changing between the snapshots and the
  // comparisons for reasons other than the second start.
  ASSERT_TRUE(testing::eventually([&] { return read_file(engine_log()) == "ready\n"; }));
  const auto events_before = read_file(event_log());
  const auto runtime_before = read_file(runtime_file());

  // A live engine makes a second start return equal info without spawning, logging or rewriting
  // any file.
  const auto second = start_engine(engine.app);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(runs("serve").size(), 1u);
  EXPECT_EQ(read_file(engine_log()), "ready\n");
  EXPECT_EQ(read_file(event_log()), events_before);
  EXPECT_EQ(read_file(runtime_file()), runtime_before);
}

TEST_F(StartEngine, EngineThatListensAfterOneSecondStarts) {
  use_fake_engine();
  // The fake waits one second before listening, well inside the ten-second readiness window.
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "1");
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(get_engine_info(engine.app), *result);
}

TEST_F(StartEngine, EngineExitingWithCodeOneAfterTwoSeconds) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  env_.set("FAKE_ENGINE_EXIT_AFTER", "2");
  env_.set("FAKE_ENGINE_EXIT_CODE", "1");
  // The fake exits at 2 s, before the 10 s readiness limit, so the failure names the exit code.
  // The stack below is the captured stderr without its final line feed.
  env_.set("FAKE_ENGINE_STDERR", "loading\nError loading model\n");
  auto& engine = new_engine_app();

  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it exited immediately at launch (code 1)");
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
  EXPECT_FALSE(fs::exists(runtime_file()));
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"],
            (nlohmann::json{{"bin", testing::kFakeEngine.string()},
                            {"detail", "it exited immediately at launch (code 1)"},
                            {"stack", "loading\nError loading model"}}));
  EXPECT_TRUE(shell_events("engine_spawned").empty());
}

TEST_F(StartEngine, EngineThatNeverListensTimesOutAndLogsTheLastFifteenLines) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  std::string output;
  for (int i = 1; i <= 20; ++i) output += "line " + std::to_string(i) + "\r\n";
  env_.set("FAKE_ENGINE_STDOUT", output);
  // Ten seconds of the supervisor's clock pass in two and a half real ones.
  auto& engine = new_engine_app(std::make_unique<testing::ScaledClock>(4));

  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  std::string tail;
  for (int i = 6; i <= 20; ++i) tail += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["detail"], "it never started listening (timed out after 10s)");
  EXPECT_EQ(failed[0]["fields"]["stack"], tail);
  // Terminated and reaped.
  const auto serves = runs("serve");
  ASSERT_EQ(serves.size(), 1u);
  // The engine that never listened is killed and reaped, not left running.
  EXPECT_TRUE(process_gone(serves[0]["pid"].get<std::uint32_t>()));
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
}

// Another local user binds the chosen port before the engine does: the shell
// must not take that listener for its engine and hand it the engine's traffic.
TEST_F(StartEngine, ListenerOfAnotherProcessOnThePortIsNotTheEngine) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  // The fake clock's on_sleep hook runs at each readiness pause, and the first pause plants the
  // squatter.
  auto clock = std::make_unique<testing::FakeClock>();
  int squatter = -1;
  clock->on_sleep = [&](std::chrono::nanoseconds) {
    // Only one squatter is made; later pauses pass straight through.
    if (squatter >= 0) return;
    // The port the engine was given, from its first run's record.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The serve record may not exist yet at the first pause, so it is polled in real time for up
    // to ten seconds.
    while (runs("serve").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(runs("serve").size(), 1u);
    const std::string host = runs("serve")[0]["env"]["OLLAMA_HOST"];
    // The port is the text after the last colon of OLLAMA_HOST.
    const int port = std::stoi(host.substr(host.rfind(':') + 1));
    squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Room for every probe, so none waits for its time-out.
    ASSERT_EQ(listen(squatter, 128), 0);
  };
  auto& engine = new_engine_app(std::move(clock));

  const auto result = start_engine(engine.app);
  ASSERT_GE(squatter, 0);
  // The socket closes only after start_engine returns, so the listener stays up through every
  // readiness pass.
  close(squatter);
  // An answer on the port is not enough. The start must still time out, write no runtime file and
  // log no spawn.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_FALSE(get_engine_info(engine.app).has_value());
  EXPECT_TRUE(shell_events("engine_spawned").empty());
}

// The engine listens on [::1] of its port while another process holds
// 127.0.0.1 of it, where the shell connects: that one is not the engine,
// although the engine does listen on the port.
TEST_F(StartEngine, EngineOnAnotherAddressOfThePortIsNotReadyForAStrangerOnIt) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_LISTEN_HOST", "::1");
  auto clock = std::make_unique<testing::FakeClock>();
  int stranger = -1;
  bool engine_listened = false;
  clock->on_sleep = [&](std::chrono::nanoseconds) {
    if (stranger >= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runs("serve").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(runs("serve").size(), 1u);
    const std::string host = runs("serve")[0]["env"]["OLLAMA_HOST"];
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
    stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(stranger, 128), 0);
    // The engine's own listener is up before the next pass looks.
    const auto v6 = platform::os::SocketAddress::parse(fmt::format("[::1]:{}", port)).value();
    // The hook waits until the engine accepts on [::1], so the failure below can't come from a
    // slow engine.
    while (!engine_listened && std::chrono::steady_clock::now() < deadline) {
      engine_listened = platform::os::tcp_connect(v6, 200ms).has_value();
      if (!engine_listened) std::this_thread::sleep_for(10ms);
    }
  };
  auto& engine = new_engine_app(std::move(clock));

  const auto result = start_engine(engine.app);
  ASSERT_GE(stranger, 0);
  close(stranger);
  // The engine was listening, so the time-out comes only from not taking the stranger for it.
  EXPECT_TRUE(engine_listened);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_TRUE(shell_events("engine_spawned").empty());
}

TEST_F(StartEngine, ReadinessWaitsTenSecondsOfItsClockInPausesOf150Ms) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  auto clock = std::make_unique<testing::FakeClock>();
  testing::FakeClock& fake = *clock;
  auto& engine = new_engine_app(std::move(clock));
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  // Passes at 0, 150, ... ms; the one at 10050 ms is the first at the deadline.
  EXPECT_EQ(fake.sleep_count(), 67u);
  // The passes at 0 to 9900 ms are 9900 / 150 + 1 = 67, each followed by one pause, so 67 pauses
  // total 10050 ms.
  EXPECT_EQ(fake.total_slept(), 67 * 150ms);
}

TEST_F(StartEngine, FailedStartKeepsTheRecordOfNothingAndNoRuntimeFile) {
  use_fake_engine();
  env_.set("FAKE_ENGINE_EXIT_AFTER", "0");
  env_.set("FAKE_ENGINE_LISTEN_DELAY", "never");
  env_.set("FAKE_ENGINE_EXIT_CODE", "3");
  // A runtime file already present before a failed start must come out byte for byte unchanged.
  dir_.write("data/engine-runtime.json", "left by someone");
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "the built-in AI engine failed to start: it exited immediately at launch (code 3)");
  EXPECT_EQ(read_file(runtime_file()), "left by someone");
}

TEST_F(StartEngine, ProcessThatCannotBeCreated) {
  const auto not_executable = dir_.write("not-executable/ollama", "#!/bin/sh\n");
  // The file is readable and writable by its owner only, so exec fails with errno 13, which the
  // message reports in the form shown.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  env_.set("VELMAR_ENGINE_BIN", not_executable.native());
  auto& engine = new_engine_app();
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to start the engine: Permission denied (os error 13)");
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"], (nlohmann::json{{"bin", not_executable.string()},
                                                 {"detail", "Permission denied (os error 13)"}}));
  // Folders and an empty engine.log are left behind.
  EXPECT_TRUE(fs::is_directory(dir_ / "data/engine-home"));
  EXPECT_TRUE(fs::exists(engine_log()));
  // The log is created before the spawn fails, so it is left empty.
  EXPECT_EQ(read_file(engine_log()), "");
}

TEST_F(StartEngine, EndedEngineIsReleasedAndANewOneStarted) {
  use_fake_engine();
  auto& engine = new_engine_app();
  const auto first = start_engine(engine.app);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto old_pid = runs("serve").at(0)["pid"].get<pid_t>();
  // SIGKILL ends the engine without the shell being told.
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // Ended (a zombie until reaped), before the exit watcher's first check.
  ASSERT_TRUE(testing::eventually([&] {
    const auto stat = read_file("/proc/" + std::to_string(old_pid) + "/stat");
    // In /proc/<pid>/stat the state letter follows the last ')' and one space. rfind is used
    // because the command name itself may contain ')'.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }));
  // The dead engine is released and a fresh one spawned, rather than its old record being
  // returned.
  const auto second = start_engine(engine.app);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(runs("serve").size(), 2u);
  const auto new_pid = runs("serve").at(1)["pid"].get<std::uint32_t>();
  EXPECT_EQ(read_engine_runtime(read_file(runtime_file()))->pid, new_pid);
  EXPECT_EQ(get_engine_info(engine.app), *second);
}

// The probe runs with no input: it must not read from (or hold) the shell's.
TEST_F(StartEngine, VersionProbeGetsAnEmptyInput) {
  env_.set("PATH", testing::path_with(testing::kFakeEngineDir));
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ASSERT_EQ(runs("--version").size(), 1u);
  // The probe's stdin resolves to /dev/null.
  EXPECT_EQ(runs("--version")[0]["stdin"], "/dev/null");
}

// Neither the shell's own files (a log kept open, as the output copiers do)
// nor a descriptor a library opened without close-on-exec reach the engine.
TEST_F(StartEngine, TheEngineStartsWithOnlyItsStandardStreams) {
  use_fake_engine();
  // Opened without O_CLOEXEC, so only the start's own handling of descriptors keeps it from the
  // engine.
  const int leaky = ::open(record_file().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaky, 0);
  // A LineAppender held open stands for the output copiers' open log.
  platform::os::LineAppender held_open(dir_ / "held.log");
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ::close(leaky);
  ASSERT_EQ(runs("serve").size(), 1u);
  // Only descriptors 0, 1 and 2 reach the engine.
  EXPECT_EQ(runs("serve")[0]["fds"], (nlohmann::json{0, 1, 2}));
}

// A dead engine released by the next start takes its address along, even when
// that start then fails.
TEST_F(StartEngine, ADeadEngineReleasedByAFailedStartLeavesNoRecord) {
  use_fake_engine();
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  const auto pid = runs("serve").at(0)["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }));
  // Without the variable no binary is found, so this start fails after releasing the dead engine.
  env_.unset("VELMAR_ENGINE_BIN");
  const auto failed = start_engine(engine.app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the built-in AI engine binary was not found");
  const auto info = get_engine_info(engine.app);
  ASSERT_FALSE(info.has_value());
  // The failed start still cleared the dead engine's info.
  EXPECT_EQ(info.error(), "engine not running");
}

// The engine's standard input is the shell's own (only the version probe gets none).
TEST_F(StartEngine, TheEngineGetsTheShellsStandardInput) {
  use_fake_engine();
  auto& engine = new_engine_app();
  ASSERT_TRUE(start_engine(engine.app).has_value());
  ASSERT_EQ(runs("serve").size(), 1u);
  // The engine's stdin must resolve to the same file as the test process's own.
  const auto own = fs::read_symlink("/proc/self/fd/0");
  EXPECT_EQ(runs("serve")[0]["stdin"], own.string());
}

// What lies in the data folder runs as the user: an engine another user could
// have put there is refused with the reason, and nothing is started.
struct PlantedCase {
  const char* name;
  std::function<void(const fs::path& data)> plant;
  // reason receives the canonical data folder because refusals name resolved paths, while bin is
  // the path as given.
  std::function<std::string(const fs::path& data)> reason;
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedEngine : public testing::EngineFixture,
                      public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedEngine, IsNotRun) {
  // Giving files to uid 65534 needs root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
  auto& engine = new_engine_app();
  fs::create_directories(dir_ / "data" / "engine");
  // The engine is a copy, not a link, so owner and mode can be changed on the file itself.
  fs::copy_file(testing::kFakeEngine, dir_ / "data" / "engine" / "ollama");
  const fs::path data = fs::canonical(dir_ / "data");
  // An ASSERT inside the plant lambda only returns from the lambda, so a failed plant still lets
  // the test run on.
  GetParam().plant(data);

  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  const std::string refusal =
      (dir_ / "data/engine/ollama").string() + " is not safe to use: " + GetParam().reason(data);
  EXPECT_EQ(result.error(), "failed to start the engine: " + refusal);
  const auto failed = shell_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"],
            (nlohmann::json{{"bin", (dir_ / "data/engine/ollama").string()}, {"detail", refusal}}));
  EXPECT_TRUE(runs("serve").empty()) << "the planted engine ran";
  // The refused engine ran neither its probe nor serve.
  EXPECT_TRUE(runs("--version").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Places, PlantedEngine,
    ::testing::Values(PlantedCase{"engine_of_another_user",
                                  [](const fs::path& data) {
                                    ASSERT_EQ(
                                        ::chown((data / "engine/ollama").c_str(), 65534, 65534), 0);
                                  },
                                  [](const fs::path& data) {
                                    return "the file " + (data / "engine/ollama").string() +
                                           " belongs to another user (uid 65534)";
                                  }},
                      PlantedCase{"engine_folder_open_to_everyone",
                                  [](const fs::path& data) {
                                    // Mode 0777 lets any user write the folder, so the binary in
                                    // it could be replaced.
                                    ASSERT_EQ(::chmod((data / "engine").c_str(), 0777), 0);
                                  },
                                  [](const fs::path& data) {
                                    return "the folder " + (data / "engine").string() +
                                           " is writable by other users";
                                  }},
                      PlantedCase{"engine_folder_of_another_user",
                                  [](const fs::path& data) {
                                    ASSERT_EQ(::chown((data / "engine").c_str(), 65534, 65534), 0);
                                  },
                                  [](const fs::path& data) {
                                    return "the folder " + (data / "engine").string() +
                                           " belongs to another user (uid 65534)";
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The backend connects to the port the runtime file names: one that another
// user holds is neither used nor written through.
TEST_F(StartEngine, ARuntimeFileOfAnotherUserStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  use_fake_engine();
  auto& engine = new_engine_app();
  const auto planted = dir_.write("data/engine-runtime.json",
                                  R"({"host":"127.0.0.1","port":1,"models_dir":"/x","pid":1})");
  // The record now belongs to another uid, and the start must refuse rather than read it or write
  // over it.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const auto result = start_engine(engine.app);
  ASSERT_FALSE(result.has_value());
  // The refusal names the path as given first and the resolved path in the reason.
  EXPECT_EQ(result.error(), "failed to start the engine: " + planted.string() +
                                " is not safe to use: the file " + fs::canonical(planted).string() +
                                " belongs to another user (uid 65534)");
  EXPECT_TRUE(runs("serve").empty());
  // The set-up cleanup must leave the refused file in place as well.
  remove_stale_engine_runtime(engine.app);
  EXPECT_TRUE(fs::exists(planted)) << "neither read nor removed at set-up";
}

// CR LF and LF both end lines, and a final line feed adds no empty line while inner empty lines
// stay. A count of 0 gives nothing. "\n\n" holds two empty lines, which join into one LF.
TEST(LastLines, SplitsLikeTheTailRule) {
  EXPECT_EQ(last_lines("", 15), "");
  EXPECT_EQ(last_lines("a\n", 15), "a");
  EXPECT_EQ(last_lines("a\r\nb\r\n", 15), "a\nb");
  EXPECT_EQ(last_lines("a\n\nb", 15), "a\n\nb");
  EXPECT_EQ(last_lines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(last_lines("a\nb\nc", 0), "");
  EXPECT_EQ(last_lines("\n", 15), "");
  EXPECT_EQ(last_lines("\n\n", 15), "\n");
}

}  // namespace
}  // namespace velmar::engine
