// The folder WebKit would load the page extension from: used only when no
// one but its owner (this user or root) can change it or what is in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/webkitgtk/held_answer.h"
#include "support/temp_dir.h"

namespace velmar::platform::webkitgtk {
namespace {

struct FolderCase {
  std::string name;
  mode_t folder_mode;
  mode_t file_mode;
  bool used;
  std::string refused_part;  // the part the refusal names, when refused
};

TEST(PageExtensionFolder, UsedOnlyWhenNoOneElseCanChangeIt) {
  const std::vector<FolderCase> cases = {
      {"private", 0755, 0755, true, ""},
      {"folder_writable_by_group", 0775, 0755, false, "web-extensions"},
      {"folder_writable_by_all", 0777, 0755, false, "web-extensions"},
      {"library_writable_by_all", 0755, 0666, false, "libvelmar-page.so"},
  };
  for (const auto& c : cases) {
    const testing::TempDir dir("velmar-extension");
    const auto folder = dir / kPageExtensionFolder;
    const auto library =
        dir.write(std::filesystem::path(kPageExtensionFolder) / "libvelmar-page.so", "");
    ASSERT_EQ(::chmod(library.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const auto used = page_extension_usable(folder);
    if (c.used) {
      ASSERT_TRUE(used.has_value()) << c.name << ": " << used.error();
      EXPECT_TRUE(*used) << c.name;
    } else {
      ASSERT_FALSE(used.has_value()) << c.name;
      EXPECT_NE(used.error().find(c.refused_part), std::string::npos)
          << c.name << ": " << used.error();
      EXPECT_NE(used.error().find("writable by other users"), std::string::npos) << used.error();
    }
    ::chmod(folder.c_str(), 0755);
  }
}

TEST(PageExtensionFolder, NoFolderIsNoExtension) {
  const testing::TempDir dir("velmar-extension");
  const auto used = page_extension_usable(dir / kPageExtensionFolder);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_FALSE(*used);
}

}  // namespace
}  // namespace velmar::platform::webkitgtk
