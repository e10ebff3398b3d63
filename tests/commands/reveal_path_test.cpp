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

class RevealPath : public ::testing::Test {
 protected:
  RevealPath() {
    dir_.write("items/evil.sh", "#!/bin/sh\necho owned\n");
    fs::create_directories(dir_ / "items/folder");
  }

  std::string opened(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return desktop_.opened(limit);
  }

  velmar::testing::RecordingDesktop desktop_;
  TempDir dir_{"velmar-reveal"};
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
