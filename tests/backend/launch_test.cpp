/*
 * Tests how the backend launch is chosen, found, described, explained on timeout and spawned, plus
 * how a child process is stopped. LaunchEnv unsets every variable the launch rules read, so each
 * case starts with nothing set and then sets only what it needs. ResolveTest is table-driven: rows
 * name variables, files and directories under a temporary directory, and rooted rewrites "@/"
 * paths in the expected launch to match. SpawnTest points the log directory and the fake backend
 * at temporary folders; run then spawns, waits for exit 0 and for both output lines to reach
 * backend.log, and returns the first start record the fake backend wrote.
 */
#include "backend/launch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "backend_test_support.h"
#include "diagnostics/paths.h"

namespace velmar::backend::testing {
namespace {

namespace fs = std::filesystem;

// The variables the launch rules read, all unset unless a case sets them.
class LaunchEnv {
 public:
  // Mapping each name to nullopt unsets it, so settings on the test machine cannot decide a rule;
  // both the current and the legacy names are covered.
  LaunchEnv()
      : env_{{"VELMAR_BACKEND", std::nullopt},
             {"VI_VIVUROVAD_BACKEND", std::nullopt},
             {"VELMAR_PYTHON", std::nullopt},
             {"VI_VIVUROVAD_PYTHON", std::nullopt},
             {"VELMAR_PROJECT_ROOT", std::nullopt},
             {"VI_VIVUROVAD_PROJECT_ROOT", std::nullopt},
             {"HF_HOME", std::nullopt}} {}
  // Returned by reference so a test can call set and unset on the same scoped environment.
  ScopedEnv& env() { return env_; }

 private:
  ScopedEnv env_;
};

// One row of the resolution table; name doubles as the generated test name and as the printed
// parameter.
struct ResolveCase {
  const char* name;
  // Values starting with "@/" are rewritten under the temporary directory by the test body before
  // they are set.
  std::vector<std::pair<const char*, const char*>> vars;
  // Files under the temporary directory: "exe-dir/velmar-backend" and so on.
  std::vector<std::pair<const char*, const char*>> files;
  // Created as directories, so a row can show that a directory sitting at a file's expected path
  // is passed over.
  std::vector<const char*> dirs;
  Launch expected;  // paths relative to the temporary directory start with "@/"
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

// Replaces a leading "@/" with root, e.g. "@/exe-dir/velmar-backend" with root /tmp/x gives
// /tmp/x/exe-dir/velmar-backend; "python3" or "/opt/b" pass through unchanged.
Launch rooted(const Launch& launch, const fs::path& root) {
  auto fix = [&](const std::string& text) {
    return text.rfind("@/", 0) == 0 ? (root / text.substr(2)).string() : text;
  };
  // The result keeps the same alternative of the Launch variant as its input, so a Sidecar row can
  // never compare equal to a Python result.
  if (const auto* s = std::get_if<Sidecar>(&launch)) return Sidecar{fix(s->path.string())};
  return Python{fix(std::get<Python>(launch).interpreter)};
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// The project root is set first so the venv rule looks at dir/project; resolving for
// dir/exe-dir/velmar makes the beside-executable rule look in dir/exe-dir.
TEST_P(ResolveTest, FirstRuleThatAppliesDecides) {
  LaunchEnv env;
  TempDir dir;
  env.env().set("VELMAR_PROJECT_ROOT", (dir / "project").string());
  for (const auto& [name, value] : GetParam().vars) {
    std::string v = value;
    // Rewritten so rows can point a variable at a path inside this run's temporary directory.
    if (v.rfind("@/", 0) == 0) v = (dir / v.substr(2)).string();
    env.env().set(name, v);
  }
  for (const auto& [path, content] : GetParam().files) dir.write(path, content);
  for (const auto& path : GetParam().dirs) fs::create_directories(dir / path);
  EXPECT_EQ(resolve_backend_launch_for(dir / "exe-dir" / "velmar"),
            rooted(GetParam().expected, dir.path()));
}

// Rows follow the precedence: backend variable (current or legacy name), then Python variable,
// then a non-empty regular file beside the executable, then the project's .venv/bin/python, then
// plain python3. A backend value that is not valid UTF-8 is skipped, but an empty or missing one
// still yields a sidecar.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResolveTest,
    ::testing::Values(
        ResolveCase{"backend_variable",
                    {{"VELMAR_BACKEND", "/opt/b/velmar-backend"}},
                    {},
                    {},
                    Sidecar{"/opt/b/velmar-backend"}},
        ResolveCase{"backend_wins_over_python",
                    {{"VELMAR_BACKEND", "/opt/b"}, {"VELMAR_PYTHON", "/usr/bin/python3"}},
                    {},
                    {},
                    Sidecar{"/opt/b"}},
        ResolveCase{"legacy_backend_only",
                    {{"VI_VIVUROVAD_BACKEND", "/legacy/b"}},
                    {},
                    {},
                    Sidecar{"/legacy/b"}},
        ResolveCase{"missing_file_still_sidecar",
                    {{"VELMAR_BACKEND", "@/no-such-file"}},
                    {},
                    {},
                    Sidecar{"@/no-such-file"}},
        ResolveCase{"empty_backend_still_sidecar", {{"VELMAR_BACKEND", ""}}, {}, {}, Sidecar{""}},
        ResolveCase{"invalid_utf8_backend_passed_over",
                    {{"VELMAR_BACKEND", "/opt/\xff"}, {"VELMAR_PYTHON", "/usr/bin/python3.11"}},
                    {},
                    {},
                    Python{"/usr/bin/python3.11"}},
        ResolveCase{
            "python_variable", {{"VELMAR_PYTHON", "python3.12"}}, {}, {}, Python{"python3.12"}},
        ResolveCase{
            "legacy_python", {{"VI_VIVUROVAD_PYTHON", "py-legacy"}}, {}, {}, Python{"py-legacy"}},
        ResolveCase{"python_variable_beats_beside_executable",
                    {{"VELMAR_PYTHON", "py"}},
                    {{"exe-dir/velmar-backend", "binary"}},
                    {},
                    Python{"py"}},
        ResolveCase{"beside_executable",
                    {},
                    {{"exe-dir/velmar-backend", "binary"}},
                    {},
                    Sidecar{"@/exe-dir/velmar-backend"}},
        ResolveCase{"beside_executable_empty_file_passed_over",
                    {},
                    {{"exe-dir/velmar-backend", ""}},
                    {},
                    Python{"python3"}},
        ResolveCase{"beside_executable_directory_passed_over",
                    {},
                    {},
                    {"exe-dir/velmar-backend"},
                    Python{"python3"}},
        ResolveCase{"beside_executable_beats_venv",
                    {},
                    {{"exe-dir/velmar-backend", "binary"}, {"project/.venv/bin/python", "py"}},
                    {},
                    Sidecar{"@/exe-dir/velmar-backend"}},
        ResolveCase{"venv_python",
                    {},
                    {{"project/.venv/bin/python", "py"}},
                    {},
                    Python{"@/project/.venv/bin/python"}},
        ResolveCase{"venv_python_directory_passed_over",
                    {},
                    {},
                    {"project/.venv/bin/python"},
                    Python{"python3"}},
        ResolveCase{"windows_venv_layout_not_used",
                    {},
                    {{"project/.venv/Scripts/python.exe", "py"}},
                    {},
                    Python{"python3"}},
        ResolveCase{"nothing", {}, {}, {}, Python{"python3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sidecar path is the link itself, not its target; once the target is removed the dangling
// link no longer counts and the fallback python3 is chosen.
TEST(LaunchTest, BesideExecutableFollowsLinks) {
  LaunchEnv env;
  TempDir dir;
  env.env().set("VELMAR_PROJECT_ROOT", (dir / "project").string());
  dir.write("real-backend", "binary");
  fs::create_directories(dir / "exe-dir");
  fs::create_symlink(dir / "real-backend", dir / "exe-dir" / "velmar-backend");
  EXPECT_EQ(resolve_backend_launch_for(dir / "exe-dir" / "velmar"),
            Launch(Sidecar{dir / "exe-dir" / "velmar-backend"}));
  fs::remove(dir / "real-backend");
  EXPECT_EQ(resolve_backend_launch_for(dir / "exe-dir" / "velmar"), Launch(Python{"python3"}))
      << "a dangling link is no file";
}

// An empty executable path skips the beside-executable rule instead of failing, leaving the
// python3 fallback.
TEST(LaunchTest, UnknownExecutablePathPassesTheRuleOver) {
  LaunchEnv env;
  TempDir dir;
  env.env().set("VELMAR_PROJECT_ROOT", (dir / "project").string());
  EXPECT_EQ(resolve_backend_launch_for(fs::path()), Launch(Python{"python3"}));
}

// The variable is taken as written, with no existence or canonical check; the legacy name applies
// when the current one is unset.
TEST(LaunchTest, ProjectRootFromTheVariableIsUnchecked) {
  LaunchEnv env;
  env.env().set("VELMAR_PROJECT_ROOT", "relative/not-there");
  EXPECT_EQ(project_root(), fs::path("relative/not-there"));
  env.env().unset("VELMAR_PROJECT_ROOT");
  env.env().set("VI_VIVUROVAD_PROJECT_ROOT", "/legacy/root");
  EXPECT_EQ(project_root(), fs::path("/legacy/root"));
}

// Changes the working directory for one test and goes back afterwards.
class ScopedCwd {
 public:
  // The previous directory is saved before the change so the destructor can return to it and later
  // tests in the same process see the original working directory.
  explicit ScopedCwd(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// The working directory is reached through a link to root/a/b; its grandparent, made canonical, is
// root, compared canonically so links in the temporary path itself also resolve.
TEST(LaunchTest, ProjectRootIsTheWorkingDirectorysGrandparentMadeCanonical) {
  LaunchEnv env;
  TempDir dir;
  fs::create_directories(dir / "root" / "a" / "b");
  fs::create_directory_symlink(dir / "root" / "a" / "b", dir / "link");
  ScopedCwd cwd(dir / "link");
  EXPECT_EQ(project_root(), fs::canonical(dir / "root"));
}

// With the working directory removed, looking up the current path fails and project_root falls
// back to ".".
TEST(LaunchTest, ProjectRootIsDotWhenTheWorkingDirectoryIsGone) {
  LaunchEnv env;
  TempDir dir;
  fs::create_directories(dir / "gone");
  ScopedCwd cwd(dir / "gone");
  fs::remove(dir / "gone");
  EXPECT_EQ(project_root(), fs::path("."));
}

TEST(LaunchTest, DescribeLaunch) {
  EXPECT_EQ(describe_launch(Sidecar{"/opt/velmar/velmar-backend"}),
            "sidecar:/opt/velmar/velmar-backend");
  EXPECT_EQ(describe_launch(Python{"python3"}), "python:python3");
  // The lone byte 0xE9 is not valid UTF-8, so it becomes the three-byte replacement character EF
  // BF BD.
  EXPECT_EQ(describe_launch(Sidecar{fs::path("/opt/caf\xe9/b")}), "sidecar:/opt/caf\xEF\xBF\xBD/b")
      << "invalid UTF-8 in a path becomes U+FFFD";
}

// Fixed log directory and project root make both texts exact: the sidecar text names the
// executable to run by hand and the log folder, the Python text names the project root and
// interpreter.
TEST(LaunchTest, StartupTimeoutHelpTexts) {
  LaunchEnv env;
  env.env().set("VELMAR_LOG_DIR", "/var/tmp/velmar-logs");
  env.env().set("VELMAR_PROJECT_ROOT", "/home/u/velmar");
  EXPECT_EQ(startup_timeout_help(Sidecar{"/opt/velmar/velmar-backend"}),
            "The backend bundled with the app did not start in time.\n\nTry launching the app "
            "again. If this keeps happening, run the backend by hand to see the error:\n  "
            "/opt/velmar/velmar-backend\n\nLogs: /var/tmp/velmar-logs");
  EXPECT_EQ(startup_timeout_help(Python{"/usr/bin/python3"}),
            "The backend did not report its port/token in time. Usually this means Python deps "
            "are missing \xE2\x80\x94 run:\n  python3 -m venv .venv && .venv/bin/pip install -e "
            "'.[backend]'\nin the project root (/home/u/velmar). Python used: /usr/bin/python3");
}

// --- spawn_backend -------------------------------------------------------

class SpawnTest : public ::testing::Test {
 protected:
  // The plan makes every fake start print one line on each stream and exit 0; HF_HOME is unset so
  // only a value spawn_backend supplies can appear in the record.
  SpawnTest()
      : env_{{"VELMAR_LOG_DIR", (dir_ / "logs").string()},
             {"FAKE_BACKEND_DIR", (dir_ / "starts").string()},
             {"FAKE_BACKEND_PLAN", "out:hello from stdout,err:hello from stderr,exit:0"},
             {"HF_HOME", std::nullopt},
             {"VELMAR_PROJECT_ROOT", (dir_ / "project").string()}} {
    // The fake backend creates start-n with O_EXCL in this folder, so it must exist or no record
    // is written.
    fs::create_directories(dir_ / "starts");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "project");
  }

  // Starts the launch, waits for its end and for both pumps to finish.
  json run(const Launch& launch) {
    // Each spawn gets the runtime file path and the data directory, which the sidecar also uses as
    // its working directory.
    auto child = spawn_backend(launch, dir_ / "data" / "backend-runtime.json", dir_ / "data");
    if (!child) {
      ADD_FAILURE() << child.error();
      return nullptr;
    }
    EXPECT_EQ(child->wait().value(), 0);
    // The output pumps can still be writing after the process ends, so the log is polled for both
    // lines.
    EXPECT_TRUE(eventually([&] {
      const auto log = read_file(dir_ / "logs" / "backend.log");
      return log.find("hello from stdout") != std::string::npos &&
             log.find("hello from stderr") != std::string::npos;
    }));
    // Only start-1 is read; a test spawning more than once clears the starts folder between runs
    // so each run is again start 1.
    return json::parse(read_file(dir_ / "starts" / "start-1"));
  }

  // Declared before env_ so it is constructed first; env_'s initializer already uses dir_ paths.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SpawnTest, SidecarCommandLineWorkingDirectoryAndEnvironment) {
  const json start = run(Sidecar{kFakeBackend});
  EXPECT_EQ(start["args"],
            json({"--token-file", (dir_ / "data" / "backend-runtime.json").string()}));
  // The child reports its working directory as the system gives it, so the expected path is made
  // canonical too.
  EXPECT_EQ(start["cwd"], fs::canonical(dir_ / "data").string());
  EXPECT_EQ(start["env"]["VELMAR_SUPERVISOR_PID"], std::to_string(::getpid()));
  // The sidecar gets an engine runtime file and a model folder under the data directory.
  EXPECT_EQ(start["env"]["VELMAR_ENGINE_RUNTIME"],
            (dir_ / "data" / "engine-runtime.json").string());
  EXPECT_EQ(start["env"]["HF_HOME"], (dir_ / "data" / "models").string());
}

TEST_F(SpawnTest, SidecarKeepsTheShellsHfHomeEvenWhenEmpty) {
  // Both a real path and an empty string must reach the child unchanged; the starts folder and log
  // are cleared so each pass is start 1 with a fresh log.
  for (const std::string value : {"/models/elsewhere", ""}) {
    fs::remove_all(dir_ / "starts");
    fs::create_directories(dir_ / "starts");
    fs::remove(dir_ / "logs" / "backend.log");
    ScopedEnv hf{{"HF_HOME", value}};
    const json start = run(Sidecar{kFakeBackend});
    EXPECT_EQ(start["env"]["HF_HOME"], value);
  }
}

TEST_F(SpawnTest, PythonCommandLineRunsTheModuleInTheProjectRoot) {
  // The fake backend stands in for the interpreter; it records its arguments.
  const json start = run(Python{kFakeBackend});
  // The interpreter runs the backend.server module with the same token-file argument and starts in
  // the project root.
  EXPECT_EQ(start["args"], json({"-m", "backend.server", "--token-file",
                                 (dir_ / "data" / "backend-runtime.json").string()}));
  EXPECT_EQ(start["cwd"], fs::canonical(dir_ / "project").string());
  EXPECT_EQ(start["env"]["HF_HOME"], nullptr) << "only the shipped executable gets the default";
  EXPECT_EQ(start["env"]["VELMAR_SUPERVISOR_PID"], std::to_string(::getpid()));
}

TEST_F(SpawnTest, OutputLinesFollowTheStartHeader) {
  run(Sidecar{kFakeBackend});
  const auto log = read_file(dir_ / "logs" / "backend.log");
  // The start header is written before any output from the child.
  ASSERT_EQ(log.rfind("--- backend start ", 0), 0u) << log;
  EXPECT_NE(log.find(" ---\n"), std::string::npos);
  EXPECT_NE(log.find("hello from stdout\n"), std::string::npos);
  EXPECT_NE(log.find("hello from stderr\n"), std::string::npos);
}

TEST_F(SpawnTest, AFailedStartGivesTheOsErrorAndStillWritesTheHeader) {
  auto child =
      spawn_backend(Sidecar{dir_ / "missing-backend"}, dir_ / "data" / "rt.json", dir_ / "data");
  ASSERT_FALSE(child.has_value());
  // A missing program is reported as the OS error text plus its errno, 2, and the header is still
  // written first.
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_ / "logs" / "backend.log").rfind("--- backend start ", 0), 0u);

  auto python =
      spawn_backend(Python{"velmar-no-such-python"}, dir_ / "data" / "rt.json", dir_ / "data");
  ASSERT_FALSE(python.has_value());
  EXPECT_EQ(python.error(), "No such file or directory (os error 2)");
}

TEST_F(SpawnTest, AMissingDataDirectoryFailsTheSidecarStart) {
  // The data directory is the sidecar's working directory, so its absence fails the start with
  // errno 2.
  auto child = spawn_backend(Sidecar{kFakeBackend}, dir_ / "nowhere" / "rt.json", dir_ / "nowhere");
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().find("(os error 2)"), std::string::npos);
}

// A project found through the working folder runs the backend package that
// lies there: one others may change, at any depth, is not run.
TEST_F(SpawnTest, APackageOthersCanChangeInAProjectFoundThroughTheWorkingFolderIsNotRun) {
  // Without the variable, the project root comes from the working directory: root/build/bin gives
  // root.
  ScopedEnv no_root{{"VELMAR_PROJECT_ROOT", std::nullopt}};
  const fs::path root = fs::canonical(dir_.path()) / "proj";
  fs::create_directories(root / "build" / "bin");
  fs::create_directories(root / "backend" / "routes");
  for (const char* name : {"backend/__init__.py", "backend/server.py", "backend/routes/tasks.py"}) {
    std::ofstream(root / name) << "\n";
  }
  ScopedCwd cwd(root / "build" / "bin");
  struct Case {
    const char* opened;
    fs::perms mode;
    const char* kind;
  };
  // Each case opens one path of the package to writes by others: fs::perms::all includes
  // others-write, and the last case shows group write alone is refused too. Permissions are put
  // back right after the spawn, before any assertion can end the loop early.
  for (const Case& c :
       {Case{"backend", fs::perms::all, "folder"},
        Case{"backend/server.py", fs::perms::all, "file"},
        Case{"backend/routes", fs::perms::all, "folder"},
        Case{"backend/routes/tasks.py", fs::perms::owner_read | fs::perms::group_write, "file"}}) {
    SCOPED_TRACE(c.opened);
    const auto before = fs::status(root / c.opened).permissions();
    fs::permissions(root / c.opened, c.mode);
    auto child = spawn_backend(Python{kFakeBackend}, dir_ / "data" / "rt.json", dir_ / "data");
    fs::permissions(root / c.opened, before);
    ASSERT_FALSE(child.has_value()) << "run from a package others can change";
    const std::string opened = (root / c.opened).string();
    const std::string package = (root / "backend").string();
    EXPECT_EQ(child.error(),
              fmt::format("{} is not safe to use: the {} {} is writable by other users",
                          c.opened == std::string("backend") ? package : opened, c.kind, opened));
  }
  // No start record means none of the refused spawns ran the fake backend.
  EXPECT_FALSE(fs::exists(dir_ / "starts" / "start-1")) << "the backend ran";
  // Closed again, the same project starts.
  auto child = spawn_backend(Python{kFakeBackend}, dir_ / "data" / "rt.json", dir_ / "data");
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait().value(), 0);
}

TEST(KillChildTest, EndsARunningChildAndToleratesAnEndedOne) {
  platform::os::SpawnOptions options;
  options.program = kWriteChunks;
  // Three 100 ms pauses keep the child alive long enough for stop to find it running.
  options.args = {"pause", "pause", "pause"};
  auto running = platform::os::ChildProcess::spawn(options);
  ASSERT_TRUE(running.has_value());
  running->stop();
  // A child ended by SIGKILL reports the negated signal number, -9.
  EXPECT_EQ(running->try_wait().value(), -9);

  auto ended = platform::os::ChildProcess::spawn({.program = kWriteChunks});
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->wait().value(), 0);
  // Stopping an already-reaped child does not fail and leaves its exit code 0 in place.
  ended->stop();  // terminate and wait once more: both quietly done
  EXPECT_EQ(ended->try_wait().value(), 0);
}

}  // namespace
}  // namespace velmar::backend::testing
