// The shell's folders on a machine shared with other users: every writer
// reaches its folder through the checked walk, so a link another user
// planted at a folder's name (in a sticky shared folder, where they may add
// names of their own) is never followed; and the start-up check refuses only
// what someone else holds, before anything is made. "Another user" is the
// account 65534; the tests give files away, so they run as root only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "diagnostics/bundle.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diag = velmar::diagnostics;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

constexpr uid_t kOtherUser = 65534;

void give_away(const fs::path& path) {
  if (::lchown(path.c_str(), kOtherUser, kOtherUser) != 0) throw std::runtime_error("lchown");
}

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
    root_ = fs::canonical(dir_.path());
    shared_ = root_ / "shared";
    fs::create_directories(shared_);
    ::chmod(shared_.c_str(), 01777);
    theirs_ = root_ / "theirs";
    fs::create_directories(theirs_);
    ::chmod(theirs_.c_str(), 0777);
    give_away(theirs_);
  }

  // Another user's link to their folder, at `name` in the shared folder.
  fs::path planted(const std::string& name) {
    const fs::path link = shared_ / name;
    fs::create_symlink(theirs_, link);
    give_away(link);
    return link;
  }

  TempDir dir_{"velmar-folders"};
  fs::path root_, shared_, theirs_;
};

struct Writer {
  const char* name;
  std::function<void()> write;
};

void PrintTo(const Writer& w, std::ostream* os) {
  *os << w.name;
}

class WriterTest : public ::testing::WithParamInterface<Writer>, public SharedFolderTest {};

// The configuration named inside the shared folder, at a name where the other
// user keeps their link: the logs and crash folders below it would be theirs.
TEST_P(WriterTest, NothingGoesThroughALinkAnotherUserPlantedAtTheFoldersName) {
  const fs::path config = planted("velmar");
  ScopedEnv env{{"VELMAR_CONFIG", (config / "config.json").string()},
                {"VI_VIVUROVAD_CONFIG", std::nullopt},
                {"VELMAR_LOG_DIR", std::nullopt},
                {"VI_VIVUROVAD_LOG_DIR", std::nullopt},
                {"HOME", (root_ / "home-without-downloads").string()}};
  GetParam().write();
  EXPECT_TRUE(fs::is_empty(theirs_)) << "written into the other user's folder";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterTest,
    ::testing::Values(Writer{"event_log", [] { diag::log_shell_event("info", "app_start"); }},
                      Writer{"crash_report",
                             [] {
                               diag::write_crash_report("panic", {{"message", "x"}});
                             }},
                      Writer{"session_marker", [] { diag::write_session_marker(); }},
                      Writer{"frontend_fallback", [] { diag::append_frontend_fallback("{}"); }},
                      Writer{"backend_log", [] { (void)diag::prepare_backend_log(); }},
                      Writer{"diagnostics_bundle", [] { (void)diag::write_diagnostics_bundle(); }}),
    [](const auto& info) { return std::string(info.param.name); });

class StartFoldersTest : public SharedFolderTest {
 protected:
  // A home of the test's own, with the app's folders under it.
  ScopedEnv home_env() {
    home_ = root_ / "home";
    fs::create_directories(home_);
    return ScopedEnv{{"HOME", home_.string()},
                     {"APPDATA", std::nullopt},
                     {"VELMAR_CONFIG", std::nullopt},
                     {"VI_VIVUROVAD_CONFIG", std::nullopt},
                     {"VELMAR_LOG_DIR", std::nullopt},
                     {"VI_VIVUROVAD_LOG_DIR", std::nullopt},
                     {"XDG_DATA_HOME", (home_ / "data").string()},
                     {"XDG_CACHE_HOME", (home_ / "cache").string()}};
  }
  fs::path config() const { return home_ / ".config" / "vi-vivurovad"; }
  fs::path home_;
};

// A data folder another user holds refuses the start, and the folders checked
// before it are not left behind empty.
TEST_F(StartFoldersTest, ARefusedStartMakesNoFolder) {
  auto env = home_env();
  fs::create_directories(home_ / "data");
  fs::create_symlink(theirs_, home_ / "data" / "io.velmar.desktop");
  const auto prepared = diag::prepare_app_folders();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(),
            fmt::format("Velmar cannot keep its files in {}: the folder {} belongs to another "
                        "user (uid 65534).",
                        (home_ / "data" / "io.velmar.desktop").string(), theirs_.string()));
  EXPECT_FALSE(fs::exists(config())) << "made before the refusal";
  EXPECT_TRUE(fs::is_empty(theirs_));
}

// A file of the user's own where the data folder's parent goes is an ordinary
// failure: the start goes on (its set-up meets the missing folder), and the
// other folders are made.
TEST_F(StartFoldersTest, AFileOfTheUsersOwnInTheWayDoesNotStopTheStart) {
  auto env = home_env();
  std::ofstream(home_ / "data") << "x";
  const auto prepared = diag::prepare_app_folders();
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_TRUE(fs::is_directory(config() / "logs"));
  EXPECT_TRUE(fs::is_directory(config() / "crash"));
  EXPECT_TRUE(fs::is_directory(home_ / "cache" / "io.velmar.desktop" / "webview"));
}

}  // namespace
