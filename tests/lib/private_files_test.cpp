// What the shell leaves on disk is the user's alone: folders 0700 and files
// 0600 under any umask, nothing reached through a link someone planted, no
// folder of someone else's used, and a lock no other user can take.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics/bundle.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "lib/instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::lib {
namespace {

namespace fs = std::filesystem;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

// An unprivileged account for the "another local user" side.
constexpr uid_t kOtherUser = 65534;
// A folder others may enter and list but not change.
constexpr fs::perms kPassable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `probe` in a child process under another user's ids; its exit code.
template <typename Probe>
int as_other_user(Probe probe) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
    ::_exit(probe());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrivateFiles : public ::testing::Test {
 protected:
  PrivateFiles()
      : env_{{"HOME", (dir_ / "home").native()},
             {"USERPROFILE", std::nullopt},
             {"APPDATA", std::nullopt},
             {"VELMAR_CONFIG", (config() / "config.json").native()},
             {"VI_VIVUROVAD_CONFIG", std::nullopt},
             {"VELMAR_LOG_DIR", std::nullopt},
             {"VI_VIVUROVAD_LOG_DIR", std::nullopt}} {}

  fs::path config() const { return dir_ / "app" / "config"; }

  TempDir dir_{"velmar-private"};
  ScopedEnv env_;
};

TEST_F(PrivateFiles, EverythingTheShellMakesIsPrivateUnderAPermissiveUmask) {
  const UmaskScope open_umask(0);
  auto locked = acquire_instance_lock(config(), diagnostics::session_marker_path());
  ASSERT_TRUE(std::holds_alternative<InstanceLocked>(locked));
  diagnostics::detect_previous_crash();  // writes the session marker
  diagnostics::log_shell_event("info", "probe", nullptr);
  diagnostics::prepare_backend_log();
  diagnostics::append_frontend_fallback("{}");
  diagnostics::write_crash_report("probe", nullptr);
  const auto bundle = diagnostics::write_diagnostics_bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error();

  std::vector<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "app")) {
    const auto mode = mode_of(entry.path()) & 07777;
    const auto relative = fs::relative(entry.path(), dir_.path()).string();
    seen.push_back(relative);
    EXPECT_EQ(mode, entry.is_directory() ? 0700u : 0600u)
        << relative << fmt::format(" is {:o}", mode);
  }
  EXPECT_EQ(mode_of(dir_ / "app") & 07777, 0700u);
  // Each kind was made: the folders, the lock, the marker, both logs, a
  // report, the fallback file and the bundle.
  for (const char* made : {"app/config/instance.lock", "app/config/crash/session.lock",
                           "app/config/logs/shell-events.jsonl", "app/config/logs/backend.log",
                           "app/config/logs/frontend-fallback.jsonl"}) {
    EXPECT_THAT(seen, ::testing::Contains(made));
  }
  EXPECT_EQ(bundle->parent_path(), config());
}

TEST_F(PrivateFiles, AnotherUserCannotTakeTheLock) {
  // Made by an earlier version, readable by everyone.
  fs::create_directories(config());
  fs::permissions(config(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path lock = config() / "instance.lock";
  dir_.write("app/config/instance.lock", "");
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // The other user may pass through to it (no more: a folder on the way that
  // others may change is refused before the lock is looked at).
  fs::permissions(dir_.path(), kPassable);
  fs::permissions(dir_ / "app", kPassable);

  // Until the shell has opened it, the other user gets in (the check works).
  const auto take = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 2;
  };
  EXPECT_EQ(as_other_user(take), 0);

  auto locked = acquire_instance_lock(config(), diagnostics::session_marker_path());
  ASSERT_TRUE(std::holds_alternative<InstanceLocked>(locked));
  EXPECT_EQ(mode_of(lock) & 07777, 0600u);
  EXPECT_EQ(as_other_user(take), 1);
}

// Another user opened the lock an earlier version left readable, and holds
// the lock from that descriptor: the shell still starts, on a new private
// file that the other user cannot open.
TEST_F(PrivateFiles, ALegacyLockHeldByAnotherUserDoesNotKeepTheShellOut) {
  fs::create_directories(config());
  fs::permissions(config(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path lock = config() / "instance.lock";
  dir_.write("app/config/instance.lock", "");
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // The other user may pass through to it (no more: a folder on the way that
  // others may change is refused before the lock is looked at).
  fs::permissions(dir_.path(), kPassable);
  fs::permissions(dir_ / "app", kPassable);

  int holding[2];
  int release[2];
  ASSERT_EQ(::pipe2(holding, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(holding[0]);
    ::close(release[1]);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(holding[1], &held, 1);
    char end = 0;
    (void)!::read(release[0], &end, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(holding[1]);
  ::close(release[0]);
  char held = 0;
  EXPECT_EQ(::read(holding[0], &held, 1), 1);
  ::close(holding[0]);
  EXPECT_EQ(held, 'y') << "the other user could not take the legacy lock";

  const auto locked = acquire_instance_lock(config(), diagnostics::session_marker_path());
  EXPECT_TRUE(std::holds_alternative<InstanceLocked>(locked));
  EXPECT_EQ(mode_of(lock) & 07777, 0600u);
  EXPECT_EQ(as_other_user([&] { return ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? 1 : 0; }),
            1);
  // The lock the shell holds is the one at the lock's name.
  EXPECT_TRUE(std::holds_alternative<AnotherInstance>(
      acquire_instance_lock(config(), diagnostics::session_marker_path())));

  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Links at the names the shell writes, pointing at the user's own files, and
// a Downloads folder of another user's: in a folder of the user's own the
// links are replaced or refused, never followed, and the bundle goes beside
// the configuration; into a shared folder (sticky, open to everyone), where
// another user could plant them, nothing is written (its folders of the
// user's own stay usable: no one else can swap them there).
TEST_F(PrivateFiles, LinksAndForeignFoldersInASharedFolderAreNotFollowed) {
  for (const bool shared_folder : {false, true}) {
    SCOPED_TRACE(shared_folder ? "shared folder" : "own folder");
    const fs::path shared = config();
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / "home");
    fs::create_directories(shared / "logs");
    fs::create_directories(shared / "crash");
    fs::permissions(shared,
                    shared_folder ? fs::perms::all | fs::perms::sticky_bit : fs::perms::owner_all);
    const std::vector<std::pair<fs::path, fs::path>> planted = {
        {shared / "crash" / "session.lock", dir_ / "victim-marker"},
        {shared / "logs" / "frontend-fallback.jsonl", dir_ / "victim-fallback"},
        {shared / "logs" / "shell-events.jsonl", dir_ / "victim-events"},
        {shared / "logs" / "backend.log", dir_ / "victim-backend"},
    };
    for (const auto& [link, victim] : planted) {
      dir_.write(fs::relative(victim, dir_.path()), "precious\n");
      fs::create_symlink(victim, link);
    }
    fs::create_directories(dir_ / "home" / "Downloads");
    ASSERT_EQ(::chown((dir_ / "home" / "Downloads").c_str(), kOtherUser, kOtherUser), 0);

    diagnostics::write_session_marker();
    diagnostics::append_frontend_fallback("{\"x\":1}");
    diagnostics::log_shell_event("info", "probe", nullptr);
    diagnostics::prepare_backend_log();
    const auto bundle = diagnostics::write_diagnostics_bundle();

    for (const auto& [link, victim] : planted) {
      EXPECT_EQ(read_file(victim), "precious\n") << victim;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "home" / "Downloads"));
    if (shared_folder) {
      ASSERT_FALSE(bundle.has_value());
      EXPECT_EQ(bundle.error(), fmt::format("create zip: the folder {} is writable by other users",
                                            fs::canonical(shared).string()));
      EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2)
          << "written into the shared folder";
      continue;
    }
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    // The marker was replaced by a file of the shell's own.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / "crash" / "session.lock")));
    EXPECT_THAT(read_file(shared / "crash" / "session.lock"), ::testing::HasSubstr("\"pid\""));
    // Not into the other user's folder.
    EXPECT_EQ(bundle->parent_path(), config());
  }
}

TEST_F(PrivateFiles, AFolderOfSomeoneElseIsNotWrittenInto) {
  fs::create_directories(config() / "logs");
  ASSERT_EQ(::chown((config() / "logs").c_str(), kOtherUser, kOtherUser), 0);
  diagnostics::log_shell_event("info", "probe", nullptr);
  diagnostics::append_frontend_fallback("{}");
  EXPECT_TRUE(fs::is_empty(config() / "logs"));
}

// The shell's own folders are private before anything is written there,
// whatever the umask, also when an earlier run left them open.
TEST(AppFolders, AreMadeOrMadePrivateBeforeAnythingElse) {
  const UmaskScope open_umask(0);
  TempDir dir{"velmar-folders"};
  ScopedEnv env{{"HOME", (dir / "home").native()}, {"USERPROFILE", std::nullopt},
                {"APPDATA", std::nullopt},         {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},   {"XDG_CACHE_HOME", std::nullopt},
                {"VELMAR_CONFIG", std::nullopt},   {"VI_VIVUROVAD_CONFIG", std::nullopt},
                {"VELMAR_LOG_DIR", std::nullopt},  {"VI_VIVUROVAD_LOG_DIR", std::nullopt}};
  ::chmod(dir.path().c_str(), 0700);
  const fs::path config = dir / "home" / ".config" / "vi-vivurovad";
  fs::create_directories(config);
  ::chmod(config.c_str(), 0777);  // left open by an earlier run
  ::chmod((dir / "home").c_str(), 0700);
  ::chmod((dir / "home" / ".config").c_str(), 0755);

  const auto prepared = diagnostics::prepare_app_folders();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(mode_of(config) & 07777, 0700u);
  EXPECT_EQ(mode_of(config / "logs") & 07777, 0700u);
  EXPECT_EQ(mode_of(config / "crash") & 07777, 0700u);
  EXPECT_EQ(mode_of(dir / "home" / ".config") & 07777, 0755u) << "a parent that was there stays";
  EXPECT_EQ(mode_of(dir / "home" / ".local" / "share" / "io.velmar.desktop") & 07777, 0700u);
  EXPECT_EQ(mode_of(dir / "home" / ".cache" / "io.velmar.desktop") & 07777, 0700u);
}

// The app's data and cache folders are checked like the others: one that
// links to another user's folder open to everyone is refused, and nothing is
// put there.
TEST(AppFolders, DataOrCacheLinkedToAnotherUsersFolderIsRefused) {
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    SCOPED_TRACE(variable);
    TempDir dir{"velmar-linked"};
    ::chmod(dir.path().c_str(), 0700);
    const fs::path root = fs::canonical(dir.path());
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    fs::create_directories(root / "linked");
    fs::create_symlink(theirs, root / "linked" / "io.velmar.desktop");
    ScopedEnv env{{"HOME", (root / "home").native()},
                  {"USERPROFILE", std::nullopt},
                  {"APPDATA", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"XDG_CACHE_HOME", std::nullopt},
                  {"VELMAR_CONFIG", std::nullopt},
                  {"VI_VIVUROVAD_CONFIG", std::nullopt},
                  {"VELMAR_LOG_DIR", std::nullopt},
                  {"VI_VIVUROVAD_LOG_DIR", std::nullopt},
                  {variable, (root / "linked").native()}};

    const auto prepared = diagnostics::prepare_app_folders();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(),
              fmt::format("Velmar cannot keep its files in {}: the folder {} belongs to another "
                          "user (uid 65534).",
                          (root / "linked" / "io.velmar.desktop").string(), theirs.string()));
    EXPECT_TRUE(fs::is_empty(theirs));
  }
}

// A folder the user named is used or refused as a whole: refused when another
// user holds it or can swap it, with one text naming it and why; a folder of
// the user's own keeps its mode (it may be one they keep for other things).
struct NamedFolderCase {
  const char* name;
  std::function<fs::path(const fs::path& root)> prepare;       // gives the folder to name
  std::function<std::string(const fs::path& folder)> refusal;  // empty: used
};

void PrintTo(const NamedFolderCase& c, std::ostream* os) {
  *os << c.name;
}

class NamedFolder : public ::testing::TestWithParam<NamedFolderCase> {};

TEST_P(NamedFolder, IsUsedOrRefusedWhole) {
  TempDir dir{"velmar-named"};
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = fs::canonical(dir.path());
  const fs::path folder = GetParam().prepare(root);
  for (const char* variable : {"VELMAR_LOG_DIR", "VELMAR_CONFIG"}) {
    SCOPED_TRACE(variable);
    const std::string named = std::string(variable) == "VELMAR_CONFIG"
                                  ? (folder / "config.json").native()
                                  : folder.native();
    ScopedEnv env{{"HOME", (root / "home").native()},     {"APPDATA", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt},      {"XDG_DATA_HOME", std::nullopt},
                  {"XDG_CACHE_HOME", std::nullopt},       {"VELMAR_CONFIG", std::nullopt},
                  {"VI_VIVUROVAD_CONFIG", std::nullopt},  {"VELMAR_LOG_DIR", std::nullopt},
                  {"VI_VIVUROVAD_LOG_DIR", std::nullopt}, {variable, named}};
    const mode_t before = mode_of(folder) & 07777;
    const auto prepared = diagnostics::prepare_app_folders();
    const std::string expected = GetParam().refusal(folder);
    if (expected.empty()) {
      EXPECT_TRUE(prepared.has_value()) << prepared.error();
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), expected);
    }
    EXPECT_EQ(mode_of(folder) & 07777, before) << "a named folder is never re-moded";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NamedFolder,
    ::testing::Values(
        NamedFolderCase{"own_folder_kept_as_it_is",
                        [](const fs::path& r) {
                          fs::create_directories(r / "mine");
                          ::chmod((r / "mine").c_str(), 0755);
                          return r / "mine";
                        },
                        [](const fs::path&) { return std::string(); }},
        NamedFolderCase{"folder_of_another_user",
                        [](const fs::path& r) {
                          fs::create_directories(r / "theirs");
                          if (::chown((r / "theirs").c_str(), kOtherUser, kOtherUser) != 0) {
                            ADD_FAILURE() << "chown";
                          }
                          return r / "theirs";
                        },
                        [](const fs::path& f) {
                          return fmt::format(
                              "Velmar cannot keep its files in {}: the folder {} belongs to "
                              "another user (uid 65534).",
                              f.string(), f.string());
                        }},
        NamedFolderCase{"own_folder_inside_one_open_to_everyone",
                        [](const fs::path& r) {
                          fs::create_directories(r / "open" / "mine");
                          ::chmod((r / "open").c_str(), 0777);
                          ::chmod((r / "open" / "mine").c_str(), 0700);
                          return r / "open" / "mine";
                        },
                        [](const fs::path& f) {
                          return fmt::format(
                              "Velmar cannot keep its files in {}: the folder {} is writable by "
                              "other users.",
                              f.string(), f.parent_path().string());
                        }},
        NamedFolderCase{"own_folder_open_to_everyone",
                        [](const fs::path& r) {
                          fs::create_directories(r / "wide");
                          ::chmod((r / "wide").c_str(), 0777);
                          return r / "wide";
                        },
                        [](const fs::path& f) {
                          return fmt::format(
                              "Velmar cannot keep its files in {}: the folder {} is writable by "
                              "other users.",
                              f.string(), f.string());
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::lib
