// The single-instance lock: the marker's pid rules, the same-program check
// and the lock between real processes.
#include "lib/instance.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/crash_reports.h"
#include "platform/os/env.h"
#include "platform/os/instance.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace velmar::lib {
namespace {

namespace fs = std::filesystem;
using platform::os::ChildProcess;
using velmar::testing::read_file;
using velmar::testing::TempDir;

// The instance helper's executable, given at build time; it is run directly as a lock-taking
// process and copied under other names by Twin.
constexpr const char* kHelper = VELMAR_INSTANCE_HELPER;

// Short names for the outcome alternatives, so expectations compare strings and print readably on
// failure.
const char* outcome_name(const InstanceLockOutcome& outcome) {
  if (std::holds_alternative<InstanceLocked>(outcome)) return "locked";
  if (std::holds_alternative<AnotherInstance>(outcome)) return "another";
  return "error";
}

// True while some other open file holds the lock on `path`.
bool lock_is_held(const fs::path& path) {
  auto probe = platform::os::lock_file_exclusive(path);
  // A failed probe counts as not held; an empty inner value means the lock was refused because
  // another open file has it.
  return probe.has_value() && !probe->has_value();
}

// A child process of a test, ended and waited for at the end.
class Running {
 public:
  // Spawns the program and keeps its standard output for line(); a spawn failure throws with the
  // program name and the error text.
  Running(const std::string& program, std::vector<std::string> args) {
    auto child = ChildProcess::spawn({.program = program, .args = std::move(args)});
    if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().text());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
  }
  // Terminates and then reaps the child even if a test already waited for it, ignoring both
  // results.
  ~Running() {
    (void)child_->terminate();
    (void)child_->wait();
  }
  // Not copyable: two copies would end and wait for the same child.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::uint32_t pid() const { return child_->pid(); }

  // The next line of standard output, without its line feed; "" at the end.
  std::string line() {
    std::string out;
    char c = 0;
    while (true) {
      // Reads one byte at a time so nothing past the line feed is consumed; a read error or end of
      // file returns what was gathered, which is empty at the end.
      auto n = out_->read(std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') return out;
      out += c;
    }
  }

  // The exit status, or -1000 when waiting fails, which no expected 0 matches.
  int wait() { return child_->wait().value_or(-1000); }

 private:
  std::optional<ChildProcess> child_;
  std::unique_ptr<platform::os::InputPipe> out_;
};

// The helper copied under another file name and left running.
class Twin {
 public:
  // Copies the helper under the given name, makes it executable and starts it in hold mode;
  // waiting for ready means the copy is running before any pid check.
  explicit Twin(const std::string& file_name) : path_(dir_ / file_name) {
    fs::copy_file(kHelper, path_);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    running_.emplace(path_.native(), std::vector<std::string>{"hold"});
    if (running_->line() != "ready") throw std::runtime_error("twin did not start");
  }
  std::uint32_t pid() const { return running_->pid(); }

 private:
  // Declared first: built before path_ uses it, and destroyed last, after the running copy has
  // been ended.
  TempDir dir_{"velmar-twin"};
  fs::path path_;
  std::optional<Running> running_;
};

std::string own_file_name() {
  return platform::os::executable_path().filename().native();
}

// The unsigned char parameter keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// --- the marker's pid -------------------------------------------------------

struct MarkerCase {
  const char* label;
  std::optional<std::string> content;  // nothing: no marker file
  std::optional<std::uint32_t> pid;
};

class MarkerPid : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerPid, OnlyPlainNonNegativeIntegersBelowTwoToThe32) {
  TempDir dir("velmar-marker");
  const fs::path marker = dir / "session.lock";
  // No content writes no file, which covers a missing marker.
  if (GetParam().content) dir.write("session.lock", *GetParam().content);
  // For example 4294967295 is read back, while 4294967296 and 1234.0 give nothing.
  EXPECT_EQ(diagnostics::read_session_marker_pid(marker), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerPid,
    ::testing::Values(MarkerCase{"plain", R"({"pid":1234,"started_at":"x"})", 1234},
                      MarkerCase{"zero", R"({"pid":0})", 0u},
                      MarkerCase{"largest", R"({"pid":4294967295})", 4294967295u},
                      MarkerCase{"two_to_the_32", R"({"pid":4294967296})", std::nullopt},
                      MarkerCase{"huge", R"({"pid":18446744073709551616})", std::nullopt},
                      MarkerCase{"text", R"({"pid":"1234"})", std::nullopt},
                      MarkerCase{"negative", R"({"pid":-1234})", std::nullopt},
                      MarkerCase{"fraction", R"({"pid":1234.0})", std::nullopt},
                      MarkerCase{"exponent", R"({"pid":1234e0})", std::nullopt},
                      MarkerCase{"null", R"({"pid":null})", std::nullopt},
                      MarkerCase{"no_pid", R"({"started_at":"x"})", std::nullopt},
                      MarkerCase{"array", "[1234]", std::nullopt},
                      MarkerCase{"bare_number", "1234", std::nullopt},
                      MarkerCase{"not_json", "pid=1234", std::nullopt},
                      MarkerCase{"trailing_garbage", R"({"pid":1234} x)", std::nullopt},
                      MarkerCase{"empty", "", std::nullopt},
                      MarkerCase{"missing_file", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the lock with a marker naming a live copy --------------------------------

class InstanceLock : public ::testing::Test {
 protected:
  // One twin serves the whole suite, named as this binary upper-cased, so the two names differ at
  // most in letter case.
  static void SetUpTestSuite() { twin_ = std::make_unique<Twin>(upper(own_file_name())); }
  static void TearDownTestSuite() { twin_.reset(); }

  // Each test gets a fresh dir_, so the marker written here is the only one the lock attempt sees.
  InstanceLockOutcome acquire_with_marker(const std::string& content) {
    dir_.write("crash/session.lock", content);
    return acquire_instance_lock(config_dir(), dir_ / "crash/session.lock");
  }
  fs::path config_dir() const { return dir_ / "config"; }
  fs::path lock_file() const { return config_dir() / "instance.lock"; }

  static std::unique_ptr<Twin> twin_;
  TempDir dir_{"velmar-instance"};
};
std::unique_ptr<Twin> InstanceLock::twin_;

TEST_F(InstanceLock, SameProgramInOtherLetterCaseIsRunning) {
  // A copy of this binary under another letter case counts as running.
  EXPECT_TRUE(is_same_app_running(twin_->pid()));
  EXPECT_TRUE(is_same_app_running(platform::os::current_pid()));
}

TEST_F(InstanceLock, OtherProgramsAndMissingProcessesAreNotTheSameApp) {
  Running sleeper("sleep", {"60"});
  EXPECT_FALSE(is_same_app_running(sleeper.pid()));
  // Neither the largest 32-bit value nor 0 counts as this app.
  EXPECT_FALSE(is_same_app_running(4294967295u));
  EXPECT_FALSE(is_same_app_running(0));
  // Same letters but one short: the lengths differ.
  const std::string name = own_file_name();
  Twin shorter(name.substr(0, name.size() - 1));
  EXPECT_FALSE(is_same_app_running(shorter.pid()));
  // One character longer fails too, so matching a prefix of the name is not enough.
  Twin longer(name + "x");
  EXPECT_FALSE(is_same_app_running(longer.pid()));
}

TEST_F(InstanceLock, MarkerNamingALiveCopyIsAnotherInstanceAndTheLockIsReleased) {
  // The doubled braces are fmt escapes; the marker reads {"pid":N} with the twin's pid.
  const auto outcome = acquire_with_marker(fmt::format(R"({{"pid":{}}})", twin_->pid()));
  EXPECT_STREQ(outcome_name(outcome), "another");
  // The probe only gets the lock if the refused attempt let go of it.
  EXPECT_FALSE(lock_is_held(lock_file())) << "released before the refusal";
}

struct UnusablePid {
  const char* label;
  const char* format;  // {} is the live copy's pid
};

class InstanceLockUnusablePid : public InstanceLock,
                                public ::testing::WithParamInterface<UnusablePid> {};

// Each form would name the live copy if it were read loosely.
TEST_P(InstanceLockUnusablePid, IsLockedWithoutLookingAtTheProcess) {
  // Widened so 2^32 plus the pid fits; for pid 4242 that is 4294971538, whose low 32 bits are the
  // twin's pid.
  const std::uint64_t pid = twin_->pid();
  // fmt::runtime is needed because the pattern comes from the parameter, not a literal.
  const std::string content = std::string(GetParam().format) == "two_to_the_32"
                                  ? fmt::format(R"({{"pid":{}}})", (std::uint64_t{1} << 32) + pid)
                                  : fmt::format(fmt::runtime(GetParam().format), pid);
  const auto outcome = acquire_with_marker(content);
  EXPECT_STREQ(outcome_name(outcome), "locked") << content;
  EXPECT_TRUE(lock_is_held(lock_file()));
}

// For pid 4242 the forms read {"pid":"4242"}, {"pid":-4242}, {"pid":4242.0}, {"pid":4242e0},
// [{"pid":4242}] and {"PID":4242}.
INSTANTIATE_TEST_SUITE_P(Forms, InstanceLockUnusablePid,
                         ::testing::Values(UnusablePid{"text", R"({{"pid":"{}"}})"},
                                           UnusablePid{"negative", R"({{"pid":-{}}})"},
                                           UnusablePid{"fraction", R"({{"pid":{}.0}})"},
                                           UnusablePid{"exponent", R"({{"pid":{}e0}})"},
                                           UnusablePid{"two_to_the_32", "two_to_the_32"},
                                           UnusablePid{"inside_array", R"([{{"pid":{}}}])"},
                                           UnusablePid{"other_key", R"({{"PID":{}}})"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstanceLock, MarkerWithOwnPidIsLocked) {
  // A marker left by this very process is not another instance.
  const auto outcome =
      acquire_with_marker(fmt::format(R"({{"pid":{}}})", platform::os::current_pid()));
  EXPECT_STREQ(outcome_name(outcome), "locked");
  EXPECT_TRUE(lock_is_held(lock_file()));
}

TEST_F(InstanceLock, MarkerNamingAnotherProgramIsLocked) {
  // A live pid is not enough on its own: sleep is a different program.
  Running sleeper("sleep", {"60"});
  const auto outcome = acquire_with_marker(fmt::format(R"({{"pid":{}}})", sleeper.pid()));
  EXPECT_STREQ(outcome_name(outcome), "locked");
  EXPECT_TRUE(lock_is_held(lock_file()));
}

TEST_F(InstanceLock, FirstStartCreatesTheDirectoryAndAnEmptyLockFile) {
  // Two missing levels above config check that parent directories are created too.
  const fs::path config = dir_ / "a/b/config";
  const auto outcome = acquire_instance_lock(config, dir_ / "crash/session.lock");
  EXPECT_STREQ(outcome_name(outcome), "locked");
  EXPECT_TRUE(fs::is_directory(config));
  ASSERT_TRUE(fs::is_regular_file(config / "instance.lock"));
  EXPECT_EQ(fs::file_size(config / "instance.lock"), 0u);
  // The outcome still lives here, so its lock is held.
  EXPECT_TRUE(lock_is_held(config / "instance.lock"));
}

TEST_F(InstanceLock, ExistingLockFileIsNeitherTruncatedNorWritten) {
  dir_.write("config/instance.lock", "keep me");
  // Owner-only, unlike the group- and world-readable legacy file in the ten-process test, so the
  // file is expected to be left as it is.
  fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write);
  {
    // Scoped so the outcome, and the lock with it, is gone before the checks below.
    const auto outcome = acquire_instance_lock(config_dir(), dir_ / "crash/session.lock");
    EXPECT_STREQ(outcome_name(outcome), "locked");
  }
  EXPECT_EQ(read_file(lock_file()), "keep me");
  EXPECT_FALSE(lock_is_held(lock_file())) << "released with the outcome";
}

TEST_F(InstanceLock, ConfigDirectoryThatIsAFileIsAnIoError) {
  dir_.write("config", "a file");
  // Both the file itself and a path below it must fail with an OS error rather than lock.
  for (const fs::path& config : {config_dir(), config_dir() / "below"}) {
    const auto outcome = acquire_instance_lock(config, dir_ / "crash/session.lock");
    ASSERT_STREQ(outcome_name(outcome), "error") << config;
    EXPECT_THAT(std::get<InstanceLockError>(outcome).error, ::testing::HasSubstr("os error"));
  }
}

// Watches a file for being opened; the kernel queues the events at once.
class OpenWatch {
 public:
  // Non-blocking so touched() can drain the queue and return; close-on-exec keeps the descriptor
  // out of spawned children.
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) < 0) {
      throw std::runtime_error("inotify");
    }
  }
  ~OpenWatch() { ::close(fd_); }
  // Drains all queued events, so each call reports only opens and reads since the previous call.
  bool touched() {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

TEST_F(InstanceLock, LockHeldByAnotherProcessIsAnotherInstanceWithoutReadingTheMarker) {
  dir_.write("go", "");
  const fs::path marker = dir_.write("crash/session.lock", R"({"pid":1})");
  // With go already present the helper locks at once and holds until done appears; its own marker
  // path names no file.
  Running holder(kHelper, {"lock", config_dir().native(), (dir_ / "none").native(),
                           (dir_ / "go").native(), (dir_ / "done").native()});
  ASSERT_EQ(holder.line(), "locked");

  // Created after the marker was written, so that write is not counted.
  OpenWatch watch(marker);
  EXPECT_STREQ(outcome_name(acquire_instance_lock(config_dir(), marker)), "another");
  EXPECT_FALSE(watch.touched()) << "the marker was read";

  dir_.write("done", "");
  // Reaping the holder makes its lock free before the control attempt.
  EXPECT_EQ(holder.wait(), 0);
  // Control: with the lock free the marker is read.
  EXPECT_STREQ(outcome_name(acquire_instance_lock(config_dir(), marker)), "locked");
  // Shows the watch does see reads, so the false above means something.
  EXPECT_TRUE(watch.touched());
}

// Also when each of them finds a lock that an earlier version left readable
// and sets out to replace it.
TEST_F(InstanceLock, TenProcessesStartedAtOnceLeaveExactlyOneLocked) {
  // Runs twice: with no config directory at all, and with a lock file already readable by group
  // and others.
  for (const bool legacy_lock : {false, true}) {
    SCOPED_TRACE(legacy_lock ? "legacy lock" : "no lock yet");
    // Clears the previous round's lock and the go and done files, so the new helpers wait again.
    fs::remove_all(config_dir());
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "done");
    if (legacy_lock) {
      dir_.write("config/instance.lock", "");
      fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    }
    std::vector<std::unique_ptr<Running>> copies;
    // All ten wait for go, so their attempts race within the 1 ms polling step.
    for (int i = 0; i < 10; ++i) {
      copies.push_back(std::make_unique<Running>(
          kHelper, std::vector<std::string>{"lock", config_dir().native(),
                                            (dir_ / "crash/session.lock").native(),
                                            (dir_ / "go").native(), (dir_ / "done").native()}));
    }
    dir_.write("go", "");
    std::map<std::string, int> outcomes;
    // Each line waits for that copy's outcome; the winner keeps holding since done does not exist
    // yet.
    for (auto& copy : copies) ++outcomes[copy->line()];
    // Written only after every outcome is in, so the winner cannot let go early.
    dir_.write("done", "");
    for (auto& copy : copies) EXPECT_EQ(copy->wait(), 0);
    // Exactly one winner; two locked would mean two processes held the lock at once.
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"another", 9}, {"locked", 1}}));
  }
}

}  // namespace
}  // namespace velmar::lib
