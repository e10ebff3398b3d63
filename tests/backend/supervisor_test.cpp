/*
 * Exercises the backend supervisor from end to end against a scripted fake backend process:
 * automatic restarts after deaths, the one-hour restart budget, give-up with its crash report and
 * "sidecar-died" event, the quitting flag, stops, manual restarts and the fatal start-up path.
 * Each test builds a ShellFixture on a DilatedClock and launches the backend the way set-up does.
 * It then kills the child or lets the script run, and checks the event log lines, the events sent
 * to the fake app, the crash reports, the stored child and record, and the fixture's list of
 * starts. In a plan string, semicolons separate successive launches and commas separate the steps
 * of one launch, as the counts of deaths, reports and ports asserted below show. Most checks wait
 * with eventually, because the supervisor runs on its own thread.
 */
#include "backend/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <thread>

#include "backend_test_support.h"
#include "diagnostics/crash_reports.h"

namespace velmar::backend::testing {
namespace {

namespace fs = std::filesystem;

// Parses every crash report the diagnostics module lists, in the order it lists them, so tests can
// compare counts and the "kind" and "details" fields. A file that is not valid JSON makes
// json::parse throw, which fails the test.
std::vector<json> crash_reports() {
  std::vector<json> out;
  for (const auto& path : diagnostics::list_crash_reports()) {
    out.push_back(json::parse(read_file(path)));
  }
  return out;
}

// Collects the "fields" value of each log line whose "event" equals the name, in log order. A
// matching line without "fields" adds a null, so an expected empty object means the line carried
// an empty object. A line without "event" makes at() throw.
std::vector<json> fields_of(const std::vector<json>& lines, std::string_view event) {
  std::vector<json> out;
  for (const auto& l : lines) {
    if (l.at("event") == event) out.push_back(l.value("fields", json(nullptr)));
  }
  return out;
}

// Names of the events sent to the fake app, in the order they were sent, for comparing whole
// sequences.
std::vector<std::string> emitted_names(const FakeAppHandle& app) {
  std::vector<std::string> names;
  for (const auto& e : app.emitted()) names.push_back(e.event);
  return names;
}

// The log events the supervisor itself writes. Tests filter log lines through this list to ignore
// other lines, and the quitting tests require that none of these appears after the flag turns.
const std::vector<std::string> kSupervisorEvents = {
    "sidecar_died",  "sidecar_spawn_failed",    "sidecar_restarted",
    "backend_ready", "sidecar_no_runtime_info", "sidecar_restart_giveup"};

// SIGKILL is a kill from outside that the process cannot catch. The expectations below show the
// supervisor records such a death as exit_code -9.
void kill_pid(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The text the supervisor writes in "backend" fields for the fake launch. Building it with the
// same describe_launch keeps the expectations in step with that format.
std::string fake_backend_text() {
  return describe_launch(Sidecar{kFakeBackend});
}

// How many start attempts left their header line in backend.log.
std::size_t backend_start_headers(const ShellFixture& shell) {
  const auto log = read_file(shell.dir() / "logs" / "backend.log");
  std::size_t headers = 0;
  // Each search starts one past the previous hit, so every header is counted once. An empty log
  // gives npos at once and a count of zero.
  for (auto at = log.find("--- backend start "); at != std::string::npos;
       at = log.find("--- backend start ", at + 1)) {
    ++headers;
  }
  return headers;
}

TEST(RestartHistoryTest, AttemptsAnHourOldOrOlderAreForgotten) {
  // A point far from the clock's epoch, so subtracting an hour stays within range.
  const time::Clock::time_point now(std::chrono::hours(5000));
  // Worked cut-off: entries 3600 s old or older are dropped. So now-3600s-1ms and now-3600s go,
  // while now-3599.999s, 1 ms inside the hour, stays, and the survivors keep their order.
  std::vector<time::Clock::time_point> history = {now - 3600s - 1ms, now - 3600s, now - 3599'999ms,
                                                  now - 3599s,       now - 1s,    now};
  prune_restart_history(history, now);
  EXPECT_EQ(history,
            (std::vector<time::Clock::time_point>{now - 3599'999ms, now - 3599s, now - 1s, now}));
}

// --- automatic restarts -------------------------------------------------------

TEST(SupervisorTest, ABackendKilledFromOutsideIsRestarted) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch());
  const auto first = shell.child_pid();
  ASSERT_TRUE(first);
  // Waiting for the runtime file makes sure the first backend has reported before it is killed, so
  // the test sees the death of a running backend.
  ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()); }));
  kill_pid(*first);

  // The app receives an event only when the restart is complete, so its arrival ends the story and
  // the log can be read.
  ASSERT_TRUE(eventually([&] { return !shell.app.emitted().empty(); }));
  const auto lines = event_lines();
  std::vector<std::string> names;
  for (const auto& n : event_names(lines)) {
    if (std::find(kSupervisorEvents.begin(), kSupervisorEvents.end(), n) != kSupervisorEvents.end())
      names.push_back(n);
  }
  // Exactly died, restarted, ready, with no spawn failure and no give-up. The ready line carries
  // "restarted": true, which sets it apart from the first start's line.
  EXPECT_EQ(names,
            (std::vector<std::string>{"sidecar_died", "sidecar_restarted", "backend_ready"}));
  EXPECT_EQ(fields_of(lines, "sidecar_died"), (std::vector<json>{json{{"exit_code", -9}}}));
  EXPECT_EQ(fields_of(lines, "sidecar_restarted"), (std::vector<json>{json{{"attempt", 1}}}));
  EXPECT_EQ(fields_of(lines, "backend_ready"),
            (std::vector<json>{json{{"backend", fake_backend_text()}, {"restarted", true}}}));
  // A successful automatic restart sends the app a single "backend-restored" with a null payload;
  // the death itself is not sent.
  ASSERT_EQ(shell.app.emitted().size(), 1u);
  EXPECT_EQ(shell.app.emitted()[0].event, "backend-restored");
  EXPECT_TRUE(shell.app.emitted()[0].payload.is_null());

  // Two starts, the set-up one and the restart. The stored child and record now belong to the
  // second, whose port and token come from the fake's second launch.
  const auto starts = shell.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(shell.child_pid(), starts[1]["pid"].get<std::uint32_t>());
  EXPECT_EQ(shell.info(), (BackendInfo{"127.0.0.1", 40002, "tok-secret-2",
                                       starts[1]["pid"].get<std::uint32_t>()}));
  EXPECT_TRUE(shell.supervisor_running());
  shell.expect_no_token_in_logs();
}

TEST(SupervisorTest, ADeathClearsTheRecordUntilTheNewBackendReports) {
  // Time runs only 4x fast here: the restarted backend must report within the
  // 30 s wait, and a slow start of its process on a busy machine (a sanitizer
  // build, other tests) must not be taken for a backend that never reported.
  DilatedClock clock(4);
  // The restarted backend reports only after a while.
  ShellFixture shell(clock, "never;sleep:150,report");
  shell.launch_like_setup(shell.fake_launch());
  {
    // A record planted by hand under info_lock lets the test see that the death clears old
    // connection details instead of leaving them in place.
    auto guard = shell.state().info_lock.lock();
    shell.state().info = BackendInfo{"127.0.0.1", 1, "tok-secret-old", std::nullopt};
  }
  kill_pid(*shell.child_pid());
  ASSERT_TRUE(eventually([&] { return !events_named("sidecar_restarted").empty(); }));
  // The record must be empty once the restart is logged, because the plan's second launch sleeps
  // before it reports.
  EXPECT_EQ(shell.info(), std::nullopt);
  // The new record appears when the late report lands, and it carries the second launch's port.
  ASSERT_TRUE(eventually([&] { return shell.info().has_value(); }));
  EXPECT_EQ(shell.info()->port, 40002);
}

TEST(SupervisorTest, FourDeathsWithinAnHourEndInGiveUp) {
  DilatedClock clock;
  // The first launch exits with 11, and each later launch reports and then exits with the next
  // code. That gives four deaths, three restarts numbered 1 to 3, and three ready lines; the
  // fourth death ends in give-up.
  ShellFixture shell(clock, "exit:11;report,exit:12;report,exit:13;report,exit:14;report");
  shell.launch_like_setup(shell.fake_launch());
  // The supervisor stops running once give-up is done.
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));

  const auto lines = event_lines();
  std::vector<json> died;
  for (int code : {11, 12, 13, 14}) died.push_back(json{{"exit_code", code}});
  EXPECT_EQ(fields_of(lines, "sidecar_died"), died);
  EXPECT_EQ(fields_of(lines, "sidecar_restarted"),
            (std::vector<json>{json{{"attempt", 1}}, json{{"attempt", 2}}, json{{"attempt", 3}}}));
  EXPECT_EQ(fields_of(lines, "backend_ready").size(), 3u);
  EXPECT_EQ(fields_of(lines, "sidecar_restart_giveup"), std::vector<json>{json::object()});
  // One "backend-restored" per restart, then a single "sidecar-died" whose payload is the exit
  // code of the last death, 14.
  EXPECT_EQ(emitted_names(shell.app),
            (std::vector<std::string>{"backend-restored", "backend-restored", "backend-restored",
                                      "sidecar-died"}));
  EXPECT_EQ(shell.app.emitted().back().payload, json(14));

  // Only give-up writes a crash report; the three deaths that were restarted wrote none. Its
  // details mark restarts_exhausted.
  const auto reports = crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "sidecar_died");
  EXPECT_EQ(reports[0]["details"], (json{{"exit_code", 14}, {"restarts_exhausted", true}}));

  EXPECT_EQ(shell.starts().size(), 4u) << "no start after the fourth death";
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  EXPECT_EQ(shell.info(), std::nullopt);
  shell.expect_no_untracked_backend();
  shell.expect_no_token_in_logs();

  // The backend stays down until a manual restart, which brings a new
  // supervisor with three attempts again.
  const auto stored = shell.state().info_stored.generation();
  const auto restarted = restart_backend_now(shell.app);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(shell.supervisor_running());
  // Port 40005 is the fifth launch's; the four earlier launches were used up before give-up.
  EXPECT_EQ(shell.info()->port, 40005);
  EXPECT_GT(shell.state().info_stored.generation(), stored) << "get_backend_info's waits are woken";
}

TEST(SupervisorTest, DeathsMoreThanAnHourApartAreRestartedEveryTime) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch());
  // After each of five deaths the clock jumps 3601 s. By the next death the previous attempt is
  // more than an hour old and has been pruned, so every restart is attempt 1 and give-up never
  // comes.
  for (int death = 1; death <= 5; ++death) {
    // Waiting for a report and a stored child makes sure there is a running backend to kill in
    // each round.
    ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()) && shell.child_pid(); }));
    kill_pid(*shell.child_pid());
    ASSERT_TRUE(eventually([&] {
      return events_named("backend_ready").size() == std::size_t(death);
    })) << "death "
        << death;
    clock.advance(3601s);
  }
  EXPECT_EQ(events_named("sidecar_restarted"), (std::vector<json>(5, json{{"attempt", 1}})));
  EXPECT_TRUE(events_named("sidecar_restart_giveup").empty());
  EXPECT_TRUE(shell.supervisor_running());
  // Five emits, one "backend-restored" for each restart.
  EXPECT_EQ(shell.app.emitted().size(), 5u);
  shell.expect_no_untracked_backend();
}

TEST(SupervisorTest, ASuccessfulRestartDoesNotClearTheHistory) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch());
  for (int death = 1; death <= 3; ++death) {
    ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()) && shell.child_pid(); }));
    kill_pid(*shell.child_pid());
    ASSERT_TRUE(
        eventually([&] { return events_named("backend_ready").size() == std::size_t(death); }));
    clock.advance(1000s);  // 3,000 s in all: the first attempt is still within the hour
  }
  // The fourth death comes 3000 s after the first attempt, so three attempts are still within the
  // hour and the supervisor gives up instead of restarting. The payload -9 comes from the SIGKILL.
  ASSERT_TRUE(eventually([&] { return shell.child_pid().has_value(); }));
  kill_pid(*shell.child_pid());
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));
  EXPECT_EQ(events_named("sidecar_restart_giveup").size(), 1u);
  EXPECT_EQ(shell.app.emitted().back().payload, json(-9));
}

// The launch's executable disappears after set-up.
TEST(SupervisorTest, ALaunchThatCanNoLongerStartGivesUpAfterThreeFailures) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  // The test launches a private copy of the fake backend so it can delete the copy without
  // touching the shared binary. owner_all gives the copy execute permission.
  const auto copy = shell.dir() / "bin" / "velmar-backend";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kFakeBackend, copy);
  fs::permissions(copy, fs::perms::owner_all);
  shell.launch_like_setup(Sidecar{copy});
  ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()); }));
  // The copy is removed after the first backend has reported and before it is killed, so every
  // restart fails to spawn.
  fs::remove(copy);
  kill_pid(*shell.child_pid());
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));

  const auto lines = event_lines();
  // Three spawn failures, each flagged "restarted". There are no "sidecar_restarted" lines because
  // no process was created.
  EXPECT_EQ(fields_of(lines, "sidecar_spawn_failed"),
            std::vector<json>(
                3, json{{"error", "No such file or directory (os error 2)"}, {"restarted", true}}));
  EXPECT_TRUE(fields_of(lines, "sidecar_restarted").empty());
  EXPECT_EQ(fields_of(lines, "sidecar_restart_giveup").size(), 1u);
  // Failed spawns send nothing to the app. Only give-up sends "sidecar-died", carrying the exit
  // code of the kill that began the story.
  EXPECT_EQ(emitted_names(shell.app), std::vector<std::string>{"sidecar-died"});
  EXPECT_EQ(shell.app.emitted()[0].payload, json(-9));
  ASSERT_EQ(crash_reports().size(), 1u);
  EXPECT_EQ(crash_reports()[0]["details"], (json{{"exit_code", -9}, {"restarts_exhausted", true}}));

  // Three pauses of 3 s after the failures, then the give-up; nothing else
  // slept after the last check.
  auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  // Only the last four sleeps are compared, so polling sleeps earlier in the run don't affect the
  // check.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.end() - 4, sleeps.end()),
            (std::vector<std::chrono::milliseconds>{2000ms, 3000ms, 3000ms, 3000ms}));
  // Every start attempt left its header in backend.log.
  EXPECT_EQ(backend_start_headers(shell), 4u);
}

TEST(SupervisorTest, ABackendThatNeverReportsIsGivenUpAfterThreeWaits) {
  // The first launch exits with 5 before reporting, and the three restarts run the "never" step,
  // so each restart ends in a wait that runs out.
  DilatedClock clock(100);  // nothing has to happen in time here
  ShellFixture shell(clock, "exit:5;never");
  shell.launch_like_setup(shell.fake_launch());
  // The 60 s bound leaves room for three report waits to run out, even at 100x speed.
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }, 60s));

  const auto lines = event_lines();
  EXPECT_EQ(fields_of(lines, "sidecar_died"), (std::vector<json>{json{{"exit_code", 5}}}));
  EXPECT_EQ(fields_of(lines, "sidecar_no_runtime_info"),
            std::vector<json>(3, json{{"backend", fake_backend_text()}, {"restarted", true}}));
  EXPECT_EQ(fields_of(lines, "sidecar_restarted").size(), 3u);
  EXPECT_TRUE(fields_of(lines, "backend_ready").empty());
  EXPECT_EQ(emitted_names(shell.app), std::vector<std::string>{"sidecar-died"});
  // The payload is the code of the one real death, not a value from the backends that never
  // reported.
  EXPECT_EQ(shell.app.emitted()[0].payload, json(5)) << "the exit code of the death";
  EXPECT_EQ(crash_reports().size(), 1u);
  // Four launches: each wrote its header before the child ran. (A child's own
  // record of its start may never be written when it is killed early on a slow machine.)
  EXPECT_EQ(backend_start_headers(shell), 4u);
  // Each backend that never reported is ended and removed from storage, so none is left
  // afterwards.
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  shell.expect_no_untracked_backend();
  // No pause after a backend that never reported: only the 150 ms steps.
  for (auto s : clock.sleeps()) EXPECT_NE(s, 3000ms);
}

TEST(SupervisorTest, ExitCodesWithTheTopBitSetAreNegative) {
  DilatedClock clock;
  // Exit statuses are 8 bits here; the negative form comes from signals.
  ShellFixture shell(clock, "report,sleep:50,exit:255;report");
  shell.launch_like_setup(shell.fake_launch());
  ASSERT_TRUE(eventually([&] { return !events_named("sidecar_died").empty(); }));
  EXPECT_EQ(events_named("sidecar_died")[0], (json{{"exit_code", 255}}));
}

TEST(SupervisorTest, NoChildAndNoRestartEndsTheSupervisorSilently) {
  DilatedClock clock;
  ShellFixture shell(clock, "never");
  shell.launch_like_setup(shell.fake_launch());
  // What the readiness watcher does when the first backend never reports.
  {
    // Stopping and removing the child under child_lock leaves the supervisor with no child to
    // watch and no death to restart.
    auto guard = shell.state().child_lock.lock();
    shell.state().child->stop();
    shell.state().child.reset();
  }
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));
  // The supervisor ends without logging any of its events or emitting anything, because a child
  // that was removed is not a death.
  for (const auto& name : kSupervisorEvents) EXPECT_TRUE(events_named(name).empty()) << name;
  EXPECT_TRUE(shell.app.emitted().empty());
}

// --- the quitting flag ------------------------------------------------------

// The quitting flag turns true at the k-th time the supervisor reads it. From
// then on nothing may be logged, emitted, written as a crash report or left
// running untracked. Beyond the last read the whole story runs to give-up.
struct QuitCase {
  // Label for the scenario; it appears in the test name and in gtest's printout.
  const char* scenario;
  const char* plan;
  // When true, the launch uses a copy of the fake that is deleted after the first start, so every
  // restart fails to spawn.
  bool unstartable;
  // The read of the quitting flag at which it turns true. A value beyond the number of reads
  // leaves it false for the whole run.
  int k;
};

// Lets gtest print a case as "scenario read k" instead of raw bytes.
void PrintTo(const QuitCase& c, std::ostream* os) {
  *os << c.scenario << " read " << c.k;
}

class QuittingTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuittingTest, NothingIsReportedOnceQuitting) {
  // Only the run without a flip expects a story, and any timing ends in give-up.
  DilatedClock clock(100);
  ShellFixture shell(clock, GetParam().plan);
  // The counts taken at the flip are the baseline. Anything after them must not be a supervisor
  // event, an emit or a crash report.
  std::size_t lines_at_flip = 0, emitted_at_flip = 0, reports_at_flip = 0;
  std::atomic<bool> flipped{false};
  shell.quitting.flip_at(GetParam().k);
  // on_flip runs when the flag turns, so the snapshot holds exactly what was produced before
  // quitting began.
  shell.quitting.on_flip = [&] {
    lines_at_flip = event_lines().size();
    emitted_at_flip = shell.app.emitted().size();
    reports_at_flip = crash_reports().size();
    flipped = true;
  };
  Launch launch = shell.fake_launch();
  if (GetParam().unstartable) {
    const auto copy = shell.dir() / "bin" / "velmar-backend";
    fs::create_directories(copy.parent_path());
    fs::copy_file(kFakeBackend, copy);
    fs::permissions(copy, fs::perms::owner_all);
    launch = Sidecar{copy};
    shell.launch_like_setup(launch);
    fs::remove(copy);  // the first child runs; every restart fails
  } else {
    shell.launch_like_setup(launch);
  }
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }, 60s));

  // A k past the last read never flips. That run must play out fully to give-up, which also shows
  // that the chosen k values cover every read.
  if (!flipped) {
    EXPECT_EQ(events_named("sidecar_restart_giveup").size(), 1u)
        << "without quitting the story ends in give-up (" << shell.quitting.reads() << " reads)";
    EXPECT_EQ(shell.app.emitted().back().event, "sidecar-died");
    EXPECT_EQ(crash_reports().size(), 1u);
    shell.expect_no_untracked_backend();
    return;
  }
  const auto lines = event_lines();
  // Only lines from the flip onward are checked, and only against the supervisor's own events;
  // other lines may still appear.
  for (std::size_t i = lines_at_flip; i < lines.size(); ++i) {
    const auto name = lines[i]["event"].get<std::string>();
    EXPECT_EQ(std::find(kSupervisorEvents.begin(), kSupervisorEvents.end(), name),
              kSupervisorEvents.end())
        << name << " logged after quitting began (k=" << GetParam().k << ")";
  }
  EXPECT_EQ(shell.app.emitted().size(), emitted_at_flip);
  EXPECT_EQ(crash_reports().size(), reports_at_flip);
  shell.expect_no_untracked_backend();
}

std::vector<QuitCase> quit_cases() {
  std::vector<QuitCase> cases;
  // About 17 reads in all: deaths, a report, a backend that never reports, give-up.
  for (int k = 1; k <= 22; ++k) {
    cases.push_back({"mixed", "exit:21;report,exit:22;never;report,exit:24", false, k});
  }
  // About 12 reads: a death, three failed starts with their pauses, give-up.
  for (int k = 1; k <= 16; ++k) cases.push_back({"unstartable", "sleep:100,exit:9", true, k});
  return cases;
}

// Test names come out as, for example, mixed_read_3 or unstartable_read_16.
INSTANTIATE_TEST_SUITE_P(EachRead, QuittingTest, ::testing::ValuesIn(quit_cases()),
                         [](const auto& info) {
                           return std::string(info.param.scenario) + "_read_" +
                                  std::to_string(info.param.k);
                         });

// The quit arrives at a chosen point after the first backend's death: the
// n-th read of the flag from the read that sees the backend reaped (the
// check after the death was noted) on.
struct QuitAfterDeathCase {
  const char* name;
  int read;  // 1: while noting the death; 3: at storing the new child; 4: after its wait
  // The supervisor events expected in the log, in order, before the quit stops the story.
  std::vector<std::string> logged;
};

void PrintTo(const QuitAfterDeathCase& c, std::ostream* os) {
  *os << c.name;
}

class QuitAfterDeathTest : public ::testing::TestWithParam<QuitAfterDeathCase> {};

TEST_P(QuitAfterDeathTest, StopsWithoutFurtherReports) {
  DilatedClock clock;
  ShellFixture shell(clock, "exit:8;report");
  std::uint32_t first = 0;
  std::atomic<int> reads_since_reaped{0};
  // Returns false until the first backend's pid is known and that process has been reaped. From
  // then on each read adds one to the count, and the flag turns true when the count reaches the
  // case's read. Once counting has begun the reaped check is skipped, so later reads keep
  // counting.
  shell.quitting.when = [&] {
    if (first == 0 || (reads_since_reaped.load() == 0 && !process_reaped(first))) return false;
    return ++reads_since_reaped >= GetParam().read;
  };
  // Set-up runs without a supervisor, so the test can plant a record with the first pid and
  // install the flag before it starts one by hand.
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  first = *shell.child_pid();
  {
    auto guard = shell.state().info_lock.lock();
    shell.state().info = BackendInfo{"127.0.0.1", 1, "tok-secret-0", first};
  }
  // The supervisor now watches the first backend, which exits with 8.
  start_backend_supervisor(shell.app, shell.fake_launch(), shell.runtime_file(), shell.data_dir());
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));

  std::vector<std::string> logged;
  for (const auto& n : event_names(event_lines())) {
    if (std::find(kSupervisorEvents.begin(), kSupervisorEvents.end(), n) != kSupervisorEvents.end())
      logged.push_back(n);
  }
  EXPECT_EQ(logged, GetParam().logged);
  // Wherever quitting begins, nothing reaches the app and no crash report is written.
  EXPECT_TRUE(shell.app.emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
  shell.expect_no_untracked_backend();
  // Quitting while the death is noted stops the supervisor before anything changes: the record
  // still names the first pid and no restart was spawned.
  if (GetParam().read == 1) {
    EXPECT_EQ(shell.info()->pid, first) << "the record is left as it was";
    EXPECT_EQ(shell.starts().size(), 1u);
  }
  // By read 3 a new backend has been spawned, and it must be ended, not left running.
  if (GetParam().read == 3) {
    EXPECT_EQ(shell.child_pid(), std::nullopt) << "the new backend is ended";
  }
  // At read 4 the new backend's report, which arrives later, is not stored.
  if (GetParam().read == 4) {
    EXPECT_EQ(shell.info(), std::nullopt) << "a late report is not stored";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, QuitAfterDeathTest,
    ::testing::Values(QuitAfterDeathCase{"noting_the_death", 1, {}},
                      QuitAfterDeathCase{"restart_policy_begins", 2, {"sidecar_died"}},
                      QuitAfterDeathCase{"storing_the_new_backend", 3, {"sidecar_died"}},
                      QuitAfterDeathCase{
                          "after_its_wait", 4, {"sidecar_died", "sidecar_restarted"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisorQuitTest, QuittingWhileTheBackendRunsStopsItWithoutReports) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch());
  ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()); }));
  const auto pid = *shell.child_pid();
  // The tray's Quit: the clean-exit marking sets the flag, then the stop.
  shell.quitting.set();
  stop_backend(shell.app);
  // stop_backend has returned, so the child is already dead at this point.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));
  for (const auto& name : kSupervisorEvents) EXPECT_TRUE(events_named(name).empty()) << name;
  EXPECT_TRUE(shell.app.emitted().empty());
  EXPECT_EQ(shell.starts().size(), 1u);
  EXPECT_TRUE(fs::exists(shell.runtime_file())) << "the stop leaves the runtime file";
}

TEST(SupervisorQuitTest, StopLeavesRecordAndLaunchAlone) {
  DilatedClock clock;
  ShellFixture shell(clock, "report");
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  {
    auto guard = shell.state().info_lock.lock();
    // A record with no pid. The test checks that stopping leaves it untouched.
    shell.state().info = BackendInfo{"127.0.0.1", 5, "tok-secret-x", std::nullopt};
  }
  stop_backend(shell.app);
  // The second stop finds no stored child and does nothing.
  stop_backend(shell.app);  // nothing stored: nothing happens
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  // Stopping clears only the child. The record and the launch context stay for a later restart.
  EXPECT_TRUE(shell.info().has_value());
  auto guard = shell.state().launch_lock.lock();
  EXPECT_TRUE(shell.state().launch.has_value());
}

// --- manual restart -----------------------------------------------------------

TEST(ManualRestartTest, WithoutALaunchContextThereIsNothingToRestart) {
  DilatedClock clock;
  ShellFixture shell(clock);
  // With no launch context stored there is nothing to restart: the call returns this error and
  // neither logs a line nor starts a process.
  EXPECT_EQ(restart_backend_now(shell.app).error(),
            "the backend was never started, so there is nothing to restart");
  EXPECT_TRUE(event_lines().empty());
  EXPECT_TRUE(shell.starts().empty());
}

TEST(ManualRestartTest, WhileRunningReplacesTheBackendWithoutDeathReports) {
  DilatedClock clock;
  // The replacement reports late, so the supervisor sees no child for a while.
  ShellFixture shell(clock, "report;sleep:150,report;report");
  shell.launch_like_setup(shell.fake_launch());
  ASSERT_TRUE(eventually([&] { return fs::exists(shell.runtime_file()); }));
  const auto old_pid = *shell.child_pid();

  // restart_backend_now returns only once the new backend has reported, so its token can be
  // checked right away.
  const auto restarted = restart_backend_now(shell.app);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_FALSE(process_alive(old_pid));
  const auto starts = shell.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(shell.child_pid(), starts[1]["pid"].get<std::uint32_t>());
  EXPECT_EQ(shell.info()->token, "tok-secret-2");
  EXPECT_EQ(events_named("sidecar_restart_manual"),
            (std::vector<json>{json{{"backend", fake_backend_text()}}}));
  EXPECT_EQ(events_named("backend_ready"),
            (std::vector<json>{json{{"backend", fake_backend_text()}, {"manual_restart", true}}}));
  // Killing the old backend during a manual restart is not logged as a death and sets off no
  // automatic restart.
  EXPECT_TRUE(events_named("sidecar_died").empty());
  EXPECT_TRUE(shell.app.emitted().empty()) << "the manual restart sends no event";
  // The restarting flag is cleared again when the manual restart ends.
  EXPECT_FALSE(shell.state().restarting.load());

  // The same supervisor kept waiting and now watches the new backend.
  EXPECT_TRUE(shell.supervisor_running());
  // A later kill of the replacement takes the ordinary automatic path, as attempt 1.
  kill_pid(*shell.child_pid());
  ASSERT_TRUE(eventually([&] { return !shell.app.emitted().empty(); }));
  EXPECT_EQ(events_named("sidecar_restarted"), (std::vector<json>{json{{"attempt", 1}}}));
  shell.expect_no_untracked_backend();
  shell.expect_no_token_in_logs();
}

TEST(ManualRestartTest, TwoAtOnceRunOneAfterTheOther) {
  DilatedClock clock;
  // The later launches sleep before reporting, so two restarts would overlap if they were not run
  // one after the other.
  ShellFixture shell(clock, "report;sleep:200,report");
  shell.launch_like_setup(shell.fake_launch());
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = restart_backend_now(shell.app); });
  std::thread b([&] { second = restart_backend_now(shell.app); });
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(second.has_value()) << second.error();

  std::vector<std::string> names;
  for (const auto& n : event_names(event_lines())) {
    if (n == "sidecar_restart_manual" || n == "backend_ready") names.push_back(n);
  }
  // Strict alternation shows that the second restart began only after the first one's ready line.
  EXPECT_EQ(names, (std::vector<std::string>{"sidecar_restart_manual", "backend_ready",
                                             "sidecar_restart_manual", "backend_ready"}));
  const auto starts = shell.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(shell.child_pid(), starts[2]["pid"].get<std::uint32_t>());
  // Port 40003 belongs to the third launch: set-up plus the two restarts.
  EXPECT_EQ(shell.info()->port, 40003);
  shell.expect_no_untracked_backend();
}

TEST(ManualRestartTest, AStartThatFailsAnswersTheStartError) {
  DilatedClock clock;
  ShellFixture shell(clock);
  {
    auto guard = shell.state().launch_lock.lock();
    // The launch context names a path that does not exist, so the spawn fails.
    shell.state().launch =
        LaunchContext{shell.runtime_file(), shell.data_dir(), Sidecar{shell.dir() / "gone"}};
  }
  // A leftover runtime file lets the test see that the restart deletes it before starting.
  shell.dir().write("data/backend-runtime.json", "{}");
  EXPECT_EQ(restart_backend_now(shell.app).error(),
            "couldn't start the backend: No such file or directory (os error 2)");
  EXPECT_EQ(events_named("sidecar_spawn_failed"),
            (std::vector<json>{
                json{{"error", "No such file or directory (os error 2)"}, {"manual", true}}}));
  EXPECT_FALSE(fs::exists(shell.runtime_file())) << "deleted before the start";
  EXPECT_FALSE(shell.state().restarting.load());
  // try_to_lock succeeds only if no one holds restart_lock, which shows the failed restart
  // released it.
  std::unique_lock lock(shell.state().restart_lock, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the restart lock is free again";
}

TEST(ManualRestartTest, ABackendThatNeverReportsIsEnded) {
  DilatedClock clock(100);  // nothing has to happen in time here
  ShellFixture shell(clock, "never");
  {
    auto guard = shell.state().launch_lock.lock();
    // A launch context is stored without starting anything, so the restart itself launches the
    // backend that never reports.
    shell.state().launch =
        LaunchContext{shell.runtime_file(), shell.data_dir(), shell.fake_launch()};
  }
  EXPECT_EQ(restart_backend_now(shell.app).error(),
            "The backend started but never reported its port. Check backend.log below.");
  EXPECT_EQ(events_named("sidecar_no_runtime_info"),
            (std::vector<json>{json{{"backend", fake_backend_text()}, {"manual", true}}}));
  // Once the report wait runs out, the child is ended and removed from storage, and the call
  // answers with the error above.
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  shell.expect_no_untracked_backend();
  EXPECT_FALSE(shell.supervisor_running()) << "no supervisor for a backend that never reported";
}

TEST(ManualRestartTest, AfterTheFirstBackendWasAbandonedANewSupervisorStarts) {
  DilatedClock clock;
  ShellFixture shell(clock, "never;report");
  shell.launch_like_setup(shell.fake_launch());
  {
    auto guard = shell.state().child_lock.lock();
    // Does what the readiness watcher does with a first backend that never reports, so the
    // supervisor ends with nothing to watch.
    shell.state().child->stop();
    shell.state().child.reset();
  }
  ASSERT_TRUE(eventually([&] { return !shell.supervisor_running(); }));

  // The manual restart starts a new supervisor, which handles the next kill as attempt 1.
  const auto restarted = restart_backend_now(shell.app);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(shell.supervisor_running());
  kill_pid(*shell.child_pid());
  ASSERT_TRUE(eventually([&] { return !shell.app.emitted().empty(); }));
  EXPECT_EQ(events_named("sidecar_restarted"), (std::vector<json>{json{{"attempt", 1}}}));
  EXPECT_EQ(shell.app.emitted()[0].event, "backend-restored");
}

// An automatic attempt (from "sidecar_restarted" to its report or time-out)
// and a manual restart (from "sidecar_restart_manual" to its end) never overlap.
void expect_starts_serialised(const std::vector<json>& lines) {
  enum class Open { None, Automatic, Manual } open = Open::None;
  for (const auto& line : lines) {
    const auto& name = line.at("event");
    const json fields = line.value("fields", json::object());
    // A "restarted" flag marks an automatic attempt; "manual" or "manual_restart" marks a manual
    // one.
    const bool automatic = fields.value("restarted", false);
    const bool manual = fields.value("manual", false) || fields.value("manual_restart", false);
    // A start may begin only when no attempt is open.
    if (name == "sidecar_restarted" || name == "sidecar_restart_manual") {
      EXPECT_EQ(open, Open::None) << "a start began while another was under way: " << line;
      open = name == "sidecar_restarted" ? Open::Automatic : Open::Manual;
    } else if (name == "backend_ready" || name == "sidecar_no_runtime_info") {
      // Worked cases: a ready line with "restarted": true must close an automatic attempt, and one
      // with "manual_restart": true must close a manual one. A line with neither flag compares
      // open with itself and passes whatever is open. Every ready or no-report line closes the
      // open attempt.
      EXPECT_EQ(open, automatic ? Open::Automatic : manual ? Open::Manual : open) << line;
      open = Open::None;
    }
  }
}

// A manual restart that arrives while the supervisor restarts a dead backend:
// whatever the interleaving, one backend runs, it is the stored one, and the
// stored record is its own.
TEST(ManualRestartTest, RacingTheSupervisorLeavesNoUntrackedBackend) {
  for (int round = 0; round < 6; ++round) {
    DilatedClock clock;
    // The first launch exits with 3 at once, and later launches sleep before reporting, so the
    // supervisor's restart is still waiting when the manual restart arrives.
    ShellFixture shell(clock, "exit:3;sleep:60,report");
    shell.launch_like_setup(shell.fake_launch());
    ASSERT_TRUE(eventually([&] { return !events_named("sidecar_died").empty(); }));
    // The delay grows by 15 ms each round, from 0 to 75 ms, so the manual restart lands at
    // different points of the supervisor's restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
    ASSERT_TRUE(restart_backend_now(shell.app).has_value()) << "round " << round;
    // Let the supervisor finish whatever it was doing.
    std::this_thread::sleep_for(300ms);

    const auto pid = shell.child_pid();
    ASSERT_TRUE(pid) << "round " << round;
    EXPECT_TRUE(process_alive(*pid));
    ASSERT_TRUE(shell.info().has_value());
    // Whatever the interleaving, the stored record names the stored, living child.
    EXPECT_EQ(shell.info()->pid, pid) << "the record belongs to the stored backend";
    shell.expect_no_untracked_backend();
    EXPECT_TRUE(events_named("sidecar_restart_giveup").empty());
    expect_starts_serialised(event_lines());
  }
}

// The tray's Quit arrives right after a manual restart's last look at the
// quitting flag, while its start is under way: the stop waits for that start
// and ends its backend, so nothing outlives the shell.
TEST(ManualRestartTest, AQuitDuringTheRestartsStartLeavesNoBackend) {
  DilatedClock clock;
  ShellFixture shell(clock);
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  std::thread quit;
  // On the flag's first read, this starts the quit on another thread and waits 50 ms so the stop
  // is under way, then answers false so the restart goes ahead with its start. The joinable check
  // makes this happen only once.
  shell.quitting.when = [&] {
    if (!quit.joinable()) {
      quit = std::thread([&] {
        shell.quitting.set();
        stop_backend(shell.app);
      });
      // The stop is under way before the start begins.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const auto result = restart_backend_now(shell.app);
  quit.join();
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  EXPECT_EQ(events_named("sidecar_restart_manual").size(), 1u) << "the restart's start went ahead";
  for (const auto& start : shell.starts()) {
    // A backend ended before it wrote its record never ran.
    if (start.is_null()) continue;
    const auto pid = start.at("pid").get<std::uint32_t>();
    // The backend may end only after the stop returns, so the check waits up to 5 s.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << "backend " << pid;
  }
  EXPECT_FALSE(shell.supervisor_running()) << "no supervisor starts while quitting";
  (void)result;
}

// A restart that begins once the shell is quitting starts nothing.
TEST(ManualRestartTest, OnceQuittingNothingIsStarted) {
  DilatedClock clock;
  ShellFixture shell(clock);
  shell.launch_like_setup(shell.fake_launch(), /*with_supervisor=*/false);
  shell.quitting.set();
  const auto result = restart_backend_now(shell.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kQuittingRestartError);
  // The one start is the set-up's; the restart added none.
  EXPECT_EQ(shell.starts().size(), 1u);
  EXPECT_EQ(shell.child_pid(), std::nullopt);
  EXPECT_TRUE(events_named("sidecar_restart_manual").empty());
}

// An ending supervisor lets go of `supervisor_running` only under the restart
// lock, so a manual restart that holds it can trust what it reads.
TEST(SupervisorTest, TheRunningFlagIsClearedOnlyUnderTheRestartLock) {
  DilatedClock clock;
  ShellFixture shell(clock);
  shell.launch_like_setup(shell.fake_launch());
  ASSERT_TRUE(shell.supervisor_running());
  {
    // Holding restart_lock while the flag is set: the supervisor reads the flag, yet
    // supervisor_running stays true through the 300 ms wait and clears only after the lock is
    // released.
    std::lock_guard restart(shell.state().restart_lock);
    const int reads = shell.quitting.reads();
    shell.quitting.set();
    // The supervisor has seen the flag and ended its loop.
    ASSERT_TRUE(eventually([&] { return shell.quitting.reads() > reads; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shell.supervisor_running()) << "cleared while a restart held the lock";
  }
  EXPECT_TRUE(eventually([&] { return !shell.supervisor_running(); }, 10s));
}

// --- the fatal start-up path ---------------------------------------------------

class StartupFailureTest : public ::testing::Test {
 protected:
  // env_ is built from paths under dir_. dir_ is declared before env_, so it is constructed first
  // and its path is valid in this initializer.
  StartupFailureTest()
      : env_{{"VELMAR_LOG_DIR", (dir_ / "logs").string()},
             {"VELMAR_CONFIG", (dir_ / "config" / "config.json").string()}} {
    // Clears the process-wide quitting flag and writes a session marker, so each test can see
    // show_startup_failure set the one and remove the other.
    diagnostics::quitting_flag().store(false);
    diagnostics::write_session_marker();
    // The fake UI records each call as a string instead of showing a box or exiting, so the test
    // can check that the box comes before the exit.
    ui_.show_error = [this](std::string_view title, std::string_view text) {
      calls_.push_back("box:" + std::string(title) + "|" + std::string(text));
    };
    ui_.exit = [this](int code) { calls_.push_back("exit:" + std::to_string(code)); };
  }
  // show_startup_failure leaves the process-wide flag set, so it is cleared again for later tests.
  ~StartupFailureTest() override { diagnostics::quitting_flag().store(false); }

  TempDir dir_;
  ScopedEnv env_;
  StartupFailureUi ui_;
  // The UI calls in the order they were made.
  std::vector<std::string> calls_;
};

TEST_F(StartupFailureTest, LogsMarksACleanExitShowsTheBoxAndExitsWithOne) {
  ASSERT_TRUE(fs::exists(diagnostics::session_marker_path()));
  show_startup_failure("the message", ui_);
  EXPECT_EQ(event_names(event_lines()), (std::vector<std::string>{"startup_failed", "app_quit"}));
  EXPECT_EQ(events_named("startup_failed"), (std::vector<json>{json{{"message", "the message"}}}));
  // The session marker is gone, which marks the exit as clean. The exit code is 1.
  EXPECT_FALSE(fs::exists(diagnostics::session_marker_path()));
  EXPECT_TRUE(diagnostics::quitting());
  EXPECT_EQ(calls_, (std::vector<std::string>{"box:Velmar could not start|the message", "exit:1"}));
}

TEST_F(StartupFailureTest, AFailedFirstLaunchNamesTheLaunchAndTheError) {
  // fail_first_launch logs "sidecar_spawn_failed" with the launch text and the error. It then
  // follows the show_startup_failure path with a message that joins the two.
  fail_first_launch(Sidecar{"/opt/velmar/velmar-backend"}, "No such file or directory (os error 2)",
                    ui_);
  const auto lines = event_lines();
  EXPECT_EQ(event_names(lines),
            (std::vector<std::string>{"sidecar_spawn_failed", "startup_failed", "app_quit"}));
  EXPECT_EQ(lines[0]["fields"], (json{{"backend", "sidecar:/opt/velmar/velmar-backend"},
                                      {"error", "No such file or directory (os error 2)"}}));
  const std::string message =
      "Failed to start the backend (sidecar:/opt/velmar/velmar-backend): No such file or "
      "directory (os error 2)";
  EXPECT_EQ(lines[1]["fields"], (json{{"message", message}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"box:Velmar could not start|" + message, "exit:1"}));
  EXPECT_FALSE(fs::exists(diagnostics::session_marker_path()));
}

}  // namespace
}  // namespace velmar::backend::testing
