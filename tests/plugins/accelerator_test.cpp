/*
 * Tests parse_accelerator, which turns text such as "Ctrl+Alt+M" into four modifier flags, an X11
 * keysym and a normalized key name, or into an error saying why the text was refused. The cases
 * show that parsing ignores case and the spaces around parts, accepts several spellings of
 * Control, and that the parsed values compare equal whatever order the modifiers come in. Every
 * refusal starts with "Cannot register shortcut" followed by the quoted input.
 */
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/plugins/global_shortcut.h"

namespace velmar::platform::global_shortcut {
namespace {

using ::testing::HasSubstr;

// One expected parse. key is the normalized name rather than the text as typed, so "return"
// becomes "Enter" and a "+" key becomes "Plus".
struct Parsed {
  std::string text;
  bool control, alt, shift, super;
  std::uint32_t keysym;
  std::string key;
};

TEST(Accelerator, ThePagesFormsParse) {
  // In "Ctrl++" the second "+" is taken as the key itself, yet "Ctrl++A" is refused because "+A"
  // is then read as a single key name.
  const std::vector<Parsed> cases = {
      {"CommandOrControl+Alt+M", true, true, false, false, XK_m, "M"},
      {"CmdOrCtrl+Shift+s", true, false, true, false, XK_s, "S"},
      {"Ctrl+Alt+Shift+Q", true, true, true, false, XK_q, "Q"},
      {"Alt+7", false, true, false, false, XK_7, "7"},
      {"F9", false, false, false, false, XK_F9, "F9"},
      {"Shift+F12", false, false, true, false, XK_F12, "F12"},
      {"Super+Space", false, false, false, true, XK_space, "Space"},
      {"CommandOrControl+Alt+Up", true, true, false, false, XK_Up, "Up"},
      {"Ctrl+/", true, false, false, false, XK_slash, "/"},
      {"Ctrl+`", true, false, false, false, XK_grave, "`"},
      {"Ctrl++", true, false, false, false, XK_plus, "Plus"},
      {"Alt+PageDown", false, true, false, false, XK_Page_Down, "PageDown"},
      {" control + alt + return ", true, true, false, false, XK_Return, "Enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << acc.error();
    EXPECT_EQ(acc->control, c.control);
    EXPECT_EQ(acc->alt, c.alt);
    EXPECT_EQ(acc->shift, c.shift);
    EXPECT_EQ(acc->super, c.super);
    EXPECT_EQ(acc->keysym, c.keysym);
    EXPECT_EQ(acc->key, c.key);
  }
}

TEST(Accelerator, SpellingsOfOneCombinationAreEqual) {
  EXPECT_EQ(*parse_accelerator("CommandOrControl+Alt+M"), *parse_accelerator("alt+ctrl+m"));
  EXPECT_FALSE(*parse_accelerator("Ctrl+Alt+M") == *parse_accelerator("Ctrl+Alt+Shift+M"));
}

TEST(Accelerator, RefusalsSayWhy) {
  // The refusals show the rules: Shift alone, or no modifier, is not enough for a plain key or
  // Space, while F-keys may stand alone. There must be exactly one key. Unknown names such as
  // "Hyper" or "F25" are refused, and so is a blank part between separators.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Shift+A", "Shift alone"},
      {"A", "needs Control/Command or Alt, or an F-key"},
      {"Space", "needs Control/Command or Alt"},
      {"", "it is empty"},
      {"Ctrl+Alt", "no key"},
      {"Ctrl+A+B", "two keys"},
      {"Ctrl+Hyper+A", "\"Hyper\" is not a key"},
      {"Ctrl++A", "\"+A\" is not a key"},
      {"Ctrl+F25", "\"F25\" is not a key"},
      {"Ctrl+ +A", "empty part"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto acc = parse_accelerator(text);
    ASSERT_FALSE(acc) << "accepted";
    EXPECT_THAT(acc.error(), HasSubstr("Cannot register shortcut \"" + text + "\""));
    EXPECT_THAT(acc.error(), HasSubstr(why));
  }
}

}  // namespace
}  // namespace velmar::platform::global_shortcut
