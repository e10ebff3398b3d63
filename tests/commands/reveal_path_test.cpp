// reveal_path as the page calls it, on a desktop that only records what it is
// asked to open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "command_test_support.h"
#include "support/recording_desktop.h"

namespace velmar::commands::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The recording desktop is declared before the temp dir and shell, so it exists before either is
// built. The constructor body then adds a script and a folder to reveal.
class RevealPath : public ::testing::Test {
 protected:
  RevealPath() {
    dir_.write("items/evil.sh", "#!/bin/sh\necho owned\n");
    fs::create_directories(dir_ / "items/folder");
  }

  // Waits up to `limit` for something to be opened and returns the recorded log, or "" if nothing
  // came.
  std::string opened(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return desktop_.opened(limit);
  }

  velmar::testing::RecordingDesktop desktop_;
  TempDir dir_{"velmar-reveal"};
  Shell shell_;
};

// Each refused path answers not-ok with its text. A relative missing path is reported resolved
// against the working directory.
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
      {"empty", "", "reveal_path: the path is empty"},
      {"missing", (dir_ / "items/none").string(),
       "path does not exist: " + (dir_ / "items/none").string()},
      {"relative and missing, named whole", "items/none",
       "path does not exist: " + (fs::current_path() / "items/none").string()},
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

// Revealing a file opens its containing folder. The log must never name the file itself, so the
// script is not run.
TEST_F(RevealPath, WithoutAFileManagerTheFolderIsOpenedNeverTheItem) {
  const auto out =
      invoke(shell_.app, "reveal_path", json{{"path", (dir_ / "items/evil.sh").string()}});
  ASSERT_TRUE(out.answer);
  EXPECT_TRUE(out.answer->ok) << out.answer->text;
  const std::string log = opened();
  EXPECT_THAT(log, HasSubstr((dir_ / "items").string()));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("evil.sh")));
}

// A relative VELMAR_LOG_DIR gives relative paths: they name what they name
// from the working directory, and the file manager is handed them whole.
TEST_F(RevealPath, RelativePathIsTakenFromTheWorkingDirectory) {
  const struct {
    const char* name;
    const char* path;
    const char* folder;
  } cases[] = {
      {"below the working directory", "items/folder", "items"},
      {"through a parent step", "items/folder/../evil.sh", "items"},
  };
  // The working directory is saved so each case can run from the temp dir and then return.
  const fs::path before = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the desktop log lets each case see only its own open.
    fs::remove(desktop_.log());
    fs::current_path(dir_.path());
    const auto out = invoke(shell_.app, "reveal_path", json{{"path", c.path}});
    // The directory is restored right after invoking, before any assertion can end the test with
    // it still changed.
    fs::current_path(before);
    ASSERT_TRUE(out.answer);
    EXPECT_TRUE(out.answer->ok) << out.answer->text;
    const std::string log = opened();
    EXPECT_THAT(log, HasSubstr((dir_ / c.folder).string()));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("evil.sh")));
    // The parent step must be resolved away before the folder is handed to the file manager.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("..")));
  }
}

}  // namespace
}  // namespace velmar::commands::testing
