// reveal_path as the page calls it, with the desktop replaced by a recording
// one: no file-manager service on the session bus, and a default handler for
// every type that only writes down what it was asked to open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "command_test_support.h"

namespace velmar::commands::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RevealPath : public ::testing::Test {
 protected:
  RevealPath()
      : env_{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmar-no-bus"},
             {"XDG_CONFIG_HOME", (dir_ / "config").native()},
             {"XDG_DATA_HOME", (dir_ / "data").native()},
             {"XDG_DATA_DIRS", (dir_ / "data").native()},
             {"XDG_CURRENT_DESKTOP", std::nullopt}} {
    const fs::path recorder = dir_.write(
        "recorder.sh", fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", opened_log().string()));
    fs::permissions(recorder, fs::perms::owner_all);
    dir_.write("data/applications/velmar-recorder.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=Recorder\nExec={} %u\n"
                           "MimeType=inode/directory;text/plain;application/x-shellscript;\n",
                           recorder.string()));
    dir_.write("config/mimeapps.list",
               "[Default Applications]\ninode/directory=velmar-recorder.desktop\n"
               "text/plain=velmar-recorder.desktop\n"
               "application/x-shellscript=velmar-recorder.desktop\n");
    dir_.write("items/evil.sh", "#!/bin/sh\necho owned\n");
    fs::create_directories(dir_ / "items/folder");
  }

  fs::path opened_log() const { return dir_ / "opened.log"; }

  // What the handler was asked to open, once it has run (or after a deadline).
  std::string opened(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(opened_log()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(opened_log());
  }

  TempDir dir_{"velmar-reveal"};
  ScopedEnv env_;
  Shell shell_;
};

TEST_F(RevealPath, RefusedPathsLaunchNothing) {
  const std::string evil = (dir_ / "items/evil.sh").string();
  const struct {
    const char* name;
    std::string path;
    std::string text;
  } cases[] = {
      {"NUL after an existing file", evil + std::string("\0/x", 3),
       "reveal_path: the path holds a NUL character"},
      {"NUL in a folder name", (dir_ / "items").string() + std::string("\0", 1) + "/folder",
       "reveal_path: the path holds a NUL character"},
      {"relative", "items/evil.sh", "reveal_path: the path is not absolute"},
      {"parent-relative", "../evil.sh", "reveal_path: the path is not absolute"},
      {"empty", "", "reveal_path: the path is not absolute"},
      {"missing", (dir_ / "items/none").string(),
       "path does not exist: " + (dir_ / "items/none").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = invoke(shell_.app, "reveal_path", json{{"path", c.path}});
    ASSERT_TRUE(out.answer);
    EXPECT_FALSE(out.answer->ok);
    EXPECT_EQ(out.answer->text, c.text);
  }
  // Time for a handler that should never have been started to show itself.
  EXPECT_EQ(opened(std::chrono::milliseconds(500)), "");
}

TEST_F(RevealPath, WithoutAFileManagerTheFolderIsOpenedNeverTheItem) {
  const auto out =
      invoke(shell_.app, "reveal_path", json{{"path", (dir_ / "items/evil.sh").string()}});
  ASSERT_TRUE(out.answer);
  EXPECT_TRUE(out.answer->ok) << out.answer->text;
  const std::string log = opened();
  EXPECT_THAT(log, HasSubstr((dir_ / "items").string()));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("evil.sh")));
}

}  // namespace
}  // namespace velmar::commands::testing
