#include "platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/relaunch.h"
#include "platform/os/umask.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::platform::os {
namespace {

using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

constexpr const char* kChild = VELMAR_OS_TEST_CHILD;

SpawnOptions child(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = kChild;
  options.args = std::move(args);
  return options;
}

ChildProcess spawn_ok(const SpawnOptions& options) {
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().text());
  return std::move(*spawned);
}

// Everything up to the end of the stream.
std::string read_all(InputPipe& pipe) {
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    auto n = pipe.read(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().text());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Runs the child to its end and gives its standard output.
std::string output_of(const SpawnOptions& options) {
  auto proc = spawn_ok(options);
  auto out = proc.take_stdout();
  std::string text = read_all(*out);
  EXPECT_EQ(proc.wait().value(), 0);
  return text;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodeTest, WaitReportsTheExitCode) {
  auto proc = spawn_ok(child(GetParam().args));
  EXPECT_EQ(proc.wait().value(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest,
                         ::testing::Values(ExitCase{"zero", {}, 0},
                                           ExitCase{"three", {"exit", "3"}, 3},
                                           ExitCase{"max", {"exit", "255"}, 255},
                                           ExitCase{"sigterm", {"raise", "15"}, -15},
                                           ExitCase{"sigkill", {"raise", "9"}, -9},
                                           ExitCase{"sigusr1", {"raise", "10"}, -10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, TerminatedChildReportsMinusNine) {
  auto proc = spawn_ok(child({"sleep", "30000"}));
  ASSERT_TRUE(proc.terminate().has_value());
  EXPECT_EQ(proc.wait().value(), -9);
}

TEST(ProcessTest, AddedVariablesReachTheChildAndReplaceInheritedOnes) {
  ScopedEnv env{{"VELMAR_OS_TEST_INHERITED", "from-parent"},
                {"VELMAR_OS_TEST_REPLACED", "old"},
                {"VELMAR_OS_TEST_UNSET", std::nullopt}};
  auto options = child({"env", "VELMAR_OS_TEST_ADDED", "env", "VELMAR_OS_TEST_REPLACED", "env",
                        "VELMAR_OS_TEST_INHERITED", "env", "VELMAR_OS_TEST_UNSET"});
  options.extra_env = {{"VELMAR_OS_TEST_ADDED", "added value"}, {"VELMAR_OS_TEST_REPLACED", "new"}};
  EXPECT_EQ(output_of(options), "added value\nnew\nfrom-parent\n<unset>\n");
}

TEST(ProcessTest, AnEmptyAddedValueIsSetNotRemoved) {
  auto options = child({"env", "VELMAR_OS_TEST_EMPTY"});
  options.extra_env = {{"VELMAR_OS_TEST_EMPTY", ""}};
  EXPECT_EQ(output_of(options), "\n");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  auto options = child({"cwd"});
  options.working_dir = dir.path();
  EXPECT_EQ(output_of(options), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, AMissingWorkingDirectoryFailsTheSpawn) {
  TempDir dir;
  auto options = child({});
  options.working_dir = dir / "missing";
  auto spawned = ChildProcess::spawn(options);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().text(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, AMissingProgramGivesOsErrorTwo) {
  TempDir dir;
  for (const std::string& program :
       {(dir / "no-such-program").string(), std::string("velmar-no-such-program-on-path")}) {
    SpawnOptions options;
    options.program = program;
    auto spawned = ChildProcess::spawn(options);
    ASSERT_FALSE(spawned.has_value()) << program;
    EXPECT_EQ(spawned.error().text(), "No such file or directory (os error 2)") << program;
  }
}

TEST(ProcessTest, AFileThatIsNotExecutableGivesPermissionDenied) {
  TempDir dir;
  SpawnOptions options;
  options.program = dir.write("plain.txt", "text").string();
  auto spawned = ChildProcess::spawn(options);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().text(), "Permission denied (os error 13)");
}

TEST(ProcessTest, PipesDeliverBothStreamsAndThenTheEnd) {
  auto proc = spawn_ok(child({"out", "to stdout", "err", "to stderr", "exit", "4"}));
  auto out = proc.take_stdout();
  auto err = proc.take_stderr();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(read_all(*out), "to stdout");
  EXPECT_EQ(read_all(*err), "to stderr");
  std::array<char, 16> buf;
  EXPECT_EQ(out->read(buf).value(), 0u) << "the end of the stream stays the end";
  EXPECT_EQ(proc.wait().value(), 4);
}

TEST(ProcessTest, PipesAreHandedOverOnce) {
  auto proc = spawn_ok(child({}));
  EXPECT_NE(proc.take_stdout(), nullptr);
  EXPECT_EQ(proc.take_stdout(), nullptr);
  EXPECT_NE(proc.take_stderr(), nullptr);
  EXPECT_EQ(proc.take_stderr(), nullptr);
  EXPECT_EQ(proc.wait().value(), 0);
}

TEST(ProcessTest, WithoutPipedOutputThereAreNoPipes) {
  auto options = child({});
  options.pipe_output = false;
  auto proc = spawn_ok(options);
  EXPECT_EQ(proc.take_stdout(), nullptr);
  EXPECT_EQ(proc.take_stderr(), nullptr);
  EXPECT_EQ(proc.wait().value(), 0);
}

TEST(ProcessTest, OutputLargerThanThePipeIsDeliveredWhole) {
  auto proc = spawn_ok(child({"fill", "1048576"}));
  auto out = proc.take_stdout();
  EXPECT_EQ(read_all(*out), std::string(1048576, 'x'));
  EXPECT_EQ(proc.wait().value(), 0);
}

// A second child must not hold the first child's pipe open: the first pipe
// ends when the first child ends, although the second one still runs.
TEST(ProcessTest, ASecondChildDoesNotInheritTheFirstChildsPipe) {
  auto first = spawn_ok(child({"sleep", "200", "out", "first"}));
  auto second = spawn_ok(child({"sleep", "60000"}));
  auto out = first.take_stdout();
  EXPECT_EQ(read_all(*out), "first");
  EXPECT_EQ(first.wait().value(), 0);
  EXPECT_FALSE(second.try_wait().value().has_value()) << "the second child still runs";
  ASSERT_TRUE(second.terminate().has_value());
  EXPECT_EQ(second.wait().value(), -9);
}

TEST(ProcessTest, TryWaitBeforeAndAfterTheEnd) {
  auto proc = spawn_ok(child({"sleep", "60000"}));
  EXPECT_EQ(proc.try_wait().value(), std::nullopt);
  ASSERT_TRUE(proc.terminate().has_value());
  std::optional<int> code;
  for (int i = 0; i < 500 && !code; ++i) {
    code = proc.try_wait().value();
    if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, -9);
  EXPECT_EQ(proc.try_wait().value(), -9) << "the code is kept once seen";
  EXPECT_EQ(proc.wait().value(), -9);
}

TEST(ProcessTest, TerminateAfterWaitIsANoOp) {
  auto proc = spawn_ok(child({"exit", "6"}));
  ASSERT_EQ(proc.wait().value(), 6);
  EXPECT_TRUE(proc.terminate().has_value());
  EXPECT_EQ(proc.wait().value(), 6);
  EXPECT_EQ(proc.try_wait().value(), 6);
}

TEST(ProcessTest, AMovedChildKeepsItsProcess) {
  auto proc = spawn_ok(child({"out", "moved", "exit", "2"}));
  const auto pid = proc.pid();
  ChildProcess moved = std::move(proc);
  EXPECT_EQ(moved.pid(), pid);
  auto out = moved.take_stdout();
  EXPECT_EQ(read_all(*out), "moved");
  EXPECT_EQ(moved.wait().value(), 2);
}

TEST(ProcessTest, CurrentPidIsThisProcess) {
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

// The shell spawns from threads that may block signals (the blocking pool,
// GLib's workers); a child must start with a clear mask all the same.
TEST(ProcessTest, AChildStartsWithNoBlockedSignals) {
  std::string mask;
  int code = 0;
  std::thread spawner([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    mask = output_of(child({"sigmask"}));
    auto proc = spawn_ok(child({"raise", "15", "exit", "0"}));
    code = proc.wait().value();
  });
  spawner.join();
  EXPECT_EQ(mask, "clear\n");
  EXPECT_EQ(code, -15) << "SIGTERM must end the child";
}

extern "C" void note_only(int) {}

// Waits up to ten seconds for `pid` to end; its raw wait status, or nothing
// (and the process killed) when it did not end.
std::optional<int> wait_status(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// The shell's quit handlers only take note of the signal (for its event
// loop); the relauncher waiting for the shell to end must still stop on one.
TEST(StartAfterExit, AQuitSignalEndsTheWaitingChildAndNothingStarts) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    struct sigaction noting {
    }, previous{};
    noting.sa_handler = note_only;
    sigemptyset(&noting.sa_mask);
    ASSERT_EQ(::sigaction(signal, &noting, &previous), 0);
    const auto pid = start_after_exit(kChild, {kChild, "exit", "7"});
    ::sigaction(signal, &previous, nullptr);
    ASSERT_TRUE(pid.has_value());
    ::kill(static_cast<pid_t>(*pid), signal);
    const auto status = wait_status(static_cast<pid_t>(*pid));
    ASSERT_TRUE(status.has_value()) << "the signal did not end the waiting child";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "it started the program: exit " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), signal);
  }
}

TEST(StartAfterExit, TheProgramStartsOnceTheProcessHasEnded) {
  TempDir dir;
  const auto out = dir.path() / "out";
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // Stands for the shell: hands its output on, starts the relauncher, ends.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
    const auto pid = start_after_exit(kChild, {kChild, "out", "relaunched"});
    ::_exit(pid ? 0 : 3);
  }
  const auto status = wait_status(shell);
  ASSERT_TRUE(status && WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 0);
  std::string text;
  for (int i = 0; i < 1000 && text != "relaunched"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "relaunched");
}

// Everything written to `fd` until every writer has closed it.
std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 256> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// What a shell holds when it forks: an ignored SIGPIPE, a descriptor a library
// left open across exec, its private umask over the user's 002, every signal
// blocked on the forking thread. Runs `start` under it and puts things back.
void under_shell_conditions(const std::function<void()>& start) {
  TempDir dir;
  const mode_t outer = ::umask(002);
  keep_created_files_private();
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous);
  const int leaky = ::open(dir.write("leaky", "x").c_str(), O_RDONLY);
  std::thread forking([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    start();
  });
  forking.join();
  ::close(leaky);
  ::sigaction(SIGPIPE, &previous, nullptr);
  restore_user_umask();
  ::umask(outer);
}

// Both ways the shell forks a program hand it the same clean start: no signal
// blocked, only the standard streams, the user's umask, and a SIGPIPE that ends
// it (so "alive" is never written).
TEST(ChildSetUpTest, SpawnedAndRelaunchedProgramsStartAlike) {
  const std::vector<std::string> steps = {"sigmask", "fds", "umask", "raise", "13", "out", "alive"};
  const std::string expected = "clear\n0 1 2\n2\n";

  std::string spawned;
  under_shell_conditions([&] {
    auto options = child(steps);
    options.pipe_output = true;
    auto proc = spawn_ok(options);
    spawned = read_all(*proc.take_stdout());
    EXPECT_EQ(proc.wait().value(), -13);
  });
  EXPECT_EQ(spawned, expected);

  // The relaunched program writes into a pipe: its end (after "alive" or not)
  // is the pipe's end, as the stand-in shell and the waiting child have gone.
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // Stands for the shell: hands its output on, starts the relauncher, ends.
    if (::dup2(output[1], STDOUT_FILENO) < 0) ::_exit(2);
    bool started = false;
    std::vector<std::string> args = {kChild};
    args.insert(args.end(), steps.begin(), steps.end());
    under_shell_conditions([&] { started = start_after_exit(kChild, args).has_value(); });
    ::_exit(started ? 0 : 3);
  }
  ::close(output[1]);
  const auto status = wait_status(shell);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(read_to_end(output[0]), expected);
  ::close(output[0]);
}

// Libraries in the shell's process may ignore SIGPIPE; its children must not
// start with that disposition.
TEST(ProcessTest, AChildDoesNotInheritAnIgnoredSigpipe) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto proc = spawn_ok(child({"raise", "13", "exit", "0"}));
  const int code = proc.wait().value();
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(code, -13);
}

// A descriptor that a library opened without close-on-exec still stays behind.
TEST(ProcessTest, AChildStartsWithOnlyItsStandardStreams) {
  TempDir dir;
  const int leaky = ::open(dir.write("leaky", "x").c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);
  for (const bool piped : {true, false}) {
    auto options = child({"fds"});
    options.pipe_output = piped;
    if (piped) {
      EXPECT_EQ(output_of(options), "0 1 2\n");
    } else {
      EXPECT_EQ(spawn_ok(options).wait().value(), 0);
    }
  }
  ::close(leaky);
}

TEST(ProcessTest, EmptyInputIsTheNullDevice) {
  auto options = child({"stdin"});
  options.empty_input = true;
  EXPECT_EQ(output_of(options), "/dev/null\n");
}

// The child changes its directory before it starts the program, so a relative
// program path is resolved against the shell's directory first.
TEST(ProcessTest, RelativeProgramPathsAreTheShellsNotTheChilds) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::copy_file(kChild, dir / "bin" / "velmar-rel-child");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::string> outputs;
  for (const std::string program : {"bin/velmar-rel-child", "./bin/velmar-rel-child"}) {
    SpawnOptions options;
    options.program = program;
    options.args = {"cwd"};
    options.working_dir = "elsewhere";
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
      outputs.push_back(program + ": " + spawned.error().text());
      continue;
    }
    auto out = spawned->take_stdout();
    outputs.push_back(read_all(*out));
    spawned->wait();
  }
  std::filesystem::current_path(previous);
  const std::string expected = std::filesystem::canonical(dir / "elsewhere").string() + "\n";
  EXPECT_EQ(outputs, std::vector<std::string>(2, expected));
}

// Started from a folder where someone planted a "python3" (a shared folder,
// say): an empty or relative PATH entry never leads the search there; a PATH
// with nothing else searches where an unset one does.
TEST(ProcessTest, ThePathSearchNeverLooksInTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  for (const char* planted : {"python3", "bin/python3"}) {
    dir.write(planted, "#!/bin/sh\necho planted\n");
    std::filesystem::permissions(dir / planted, std::filesystem::perms::owner_all);
  }
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* search : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ".:/usr/bin",
                             "bin:/usr/bin", "./bin:/usr/bin", ":", "bin"}) {
    SCOPED_TRACE(search);
    ScopedEnv env{{"PATH", search}};
    SpawnOptions options;
    options.program = "python3";
    options.args = {"-c", "print('system')"};
    EXPECT_EQ(output_of(options), "system\n");
  }
  std::filesystem::current_path(previous);
}

// Started from a shared folder with a PATH that leads there: a child's own
// searches get the clean path, and one started without a folder of its own
// starts in the user's home folder; not in one others may write to (then the
// user database's home, else "/").
TEST(ProcessTest, AChildStartsWithTheCleanSearchPathInTheHomeFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::permissions(dir / "home", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "open-home");
  std::filesystem::permissions(dir / "open-home", std::filesystem::perms::all);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir / "shared");
  struct Case {
    std::filesystem::path home;
    std::string cwd;
  };
  for (const Case& c :
       {Case{dir / "home", std::filesystem::canonical(dir / "home").string()},
        Case{dir / "open-home",
             std::filesystem::canonical(user_database_home().value_or("/")).string()}}) {
    SCOPED_TRACE(c.home.string());
    ScopedEnv env{{"PATH", ":/usr/bin:.:bin:/bin:"}, {"HOME", c.home.string()}};
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "printf '%s\\n' \"$PATH\" \"$(pwd -P)\""};
    options.pipe_output = true;
    EXPECT_EQ(output_of(options), "/usr/bin:/bin\n" + c.cwd + "\n");
  }
  std::filesystem::current_path(previous);
}

// A child started from a thread that has since ended lives on: only the
// shell's end takes it down.
TEST(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> proc;
  std::thread([&] { proc.emplace(spawn_ok(child({"sleep", "60000"}))); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(proc->try_wait().value().has_value());
  ASSERT_TRUE(proc->terminate().has_value());
  EXPECT_EQ(proc->wait().value(), -9);
}

bool process_gone(pid_t pid) {
  // Reparented to an init that may not reap: a zombie counts as gone.
  const std::string stat = velmar::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A process that starts a child and is then killed: the child dies with it.
TEST(ProcessTest, ChildrenDieWhenTheirStarterIsKilled) {
  auto starter = spawn_ok(child({"spawn-sleeper", "sleep", "60000"}));
  auto out = starter.take_stdout();
  std::string line;
  std::array<char, 64> buf;
  while (line.find('\n') == std::string::npos) {
    const auto n = out->read(buf).value();
    ASSERT_GT(n, 0u) << "the starter ended early: " << line;
    line.append(buf.data(), n);
  }
  const pid_t grandchild = std::stoi(line);
  ASSERT_FALSE(process_gone(grandchild));
  ASSERT_TRUE(starter.terminate().has_value());
  EXPECT_EQ(starter.wait().value(), -9);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "pid " << grandchild << " outlived its starter";
  if (!gone) ::kill(grandchild, SIGKILL);
}

// The first line of the child's output, as a pid.
pid_t first_line_pid(InputPipe& out) {
  std::string line;
  std::array<char, 64> buf;
  while (line.find('\n') == std::string::npos) {
    const auto n = out.read(buf).value();
    if (n == 0) throw std::runtime_error("the child ended early: " + line);
    line.append(buf.data(), n);
  }
  return std::stoi(line);
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessGroupTest, AChildLeadsAGroupOfItsOwn) {
  auto proc = spawn_ok(child({"pgid", "sleep", "60000"}));
  auto out = proc.take_stdout();
  EXPECT_EQ(first_line_pid(*out), static_cast<pid_t>(proc.pid()));
  EXPECT_EQ(process_group_of(proc.pid()), proc.pid());
  EXPECT_NE(process_group_of(current_pid()), proc.pid());
  (void)proc.terminate();
  (void)proc.wait();
  EXPECT_EQ(process_group_of(proc.pid()), std::nullopt) << "no such process once reaped";
}

// Whatever a child started goes with it: when it is stopped, and when it ends
// by itself and is reaped (found by a wait or by a check without waiting).
struct GroupCase {
  const char* name;
  std::vector<std::string> steps;
  std::function<void(ChildProcess&)> end;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
  *os << c.name;
}

class GroupEndTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupEndTest, NoGrandchildIsLeft) {
  auto proc = spawn_ok(child(GetParam().steps));
  auto out = proc.take_stdout();
  const pid_t grandchild = first_line_pid(*out);
  ASSERT_FALSE(process_gone(grandchild));
  GetParam().end(proc);
  const bool gone = gone_soon(grandchild);
  EXPECT_TRUE(gone) << "pid " << grandchild << " outlived the child";
  if (!gone) ::kill(grandchild, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, GroupEndTest,
    ::testing::Values(GroupCase{"terminated",
                                {"fork-sleeper", "60000", "sleep", "60000"},
                                [](ChildProcess& p) {
                                  ASSERT_TRUE(p.terminate().has_value());
                                  EXPECT_EQ(p.wait().value(), -9);
                                }},
                      GroupCase{"ended_and_waited_for",
                                {"fork-sleeper", "60000", "exit", "3"},
                                [](ChildProcess& p) { EXPECT_EQ(p.wait().value(), 3); }},
                      GroupCase{"ended_and_checked",
                                {"fork-sleeper", "60000", "exit", "0"},
                                [](ChildProcess& p) {
                                  std::optional<int> code;
                                  for (int i = 0; i < 500 && !code; ++i) {
                                    code = p.try_wait().value();
                                    if (!code)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  }
                                  EXPECT_EQ(code, 0);
                                }},
                      GroupCase{"the_shell_ends",
                                {"fork-sleeper", "60000", "sleep", "60000"},
                                [](ChildProcess& p) {
                                  kill_child_groups();
                                  EXPECT_EQ(p.wait().value(), -9);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// What the shell creates is private whatever umask it was started with; a
// child creates with the user's own.
TEST(ProcessUmaskTest, TheShellsFilesArePrivateAndChildrenGetTheUsersUmask) {
  const mode_t outer = ::umask(002);
  keep_created_files_private();
  const mode_t inside = ::umask(077);
  ::umask(inside);
  EXPECT_EQ(inside, 077u);
  EXPECT_EQ(output_of(child({"umask"})), "2\n");
  restore_user_umask();
  EXPECT_EQ(::umask(outer), 002u);
}

}  // namespace
}  // namespace velmar::platform::os
