// The set-up hook's tray: its menu, its settings, and an error that stops the hook.
#include "lib/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib_test_support.h"
#include "platform/os/env.h"

namespace velmar::lib::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrayMenu, ShowSeparatorQuitInThisOrder) {
  const auto menu = tray_menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].id, "show");
  EXPECT_EQ(menu[0].text, "Show Velmar");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_FALSE(menu[0].is_separator());
  EXPECT_TRUE(menu[1].is_separator());
  EXPECT_EQ(menu[2].id, "quit");
  EXPECT_EQ(menu[2].text, "Quit");
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_FALSE(menu[2].is_separator());
}

class SetupTray : public LifecycleTest {
 protected:
  SetupTray() {
    env_.unset("VELMAR_ENGINE_DIR");
    env_.unset("VELMAR_ENGINE_BIN");
    // Would the hook go on to launch, it would start this (missing) file.
    env_.set("VELMAR_BACKEND", (dir_ / "no-such-backend").native());
  }

  // Nothing after the tray ran: no directory, no variables, no launch, no log.
  void expect_nothing_launched() {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
    EXPECT_FALSE(platform::os::env_raw("VELMAR_ENGINE_DIR").has_value());
    EXPECT_FALSE(backend_->launch.has_value());
    EXPECT_FALSE(backend_->child.has_value());
    EXPECT_FALSE(*backend_->supervisor_running);
    EXPECT_THAT(events(), IsEmpty());
  }
};

TEST_F(SetupTray, TrayErrorIsReturnedBeforeAnythingIsLaunched) {
  app_.tray_error = "no tray host";
  const auto result = setup_app(app_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no tray host");
  EXPECT_FALSE(app_.tray.has_value());
  expect_nothing_launched();
}

TEST_F(SetupTray, TrayIsBuiltWithTheMenuHandlersAndIcon) {
  app_.stop_after_tray = true;
  const auto result = setup_app(app_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stopped after the tray");
  expect_nothing_launched();

  ASSERT_TRUE(app_.tray.has_value());
  const auto& tray = *app_.tray;
  ASSERT_EQ(tray.menu.size(), 3u);
  EXPECT_EQ(tray.menu[0].id, "show");
  EXPECT_TRUE(tray.menu[1].is_separator());
  EXPECT_EQ(tray.menu[2].id, "quit");
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_TRUE(tray.icon.has_value());
  const auto expected = app_.FakeAppHandle::default_window_icon();
  EXPECT_EQ(tray.icon->width, expected.width);
  EXPECT_EQ(tray.icon->height, expected.height);
  EXPECT_TRUE(std::ranges::equal(tray.icon->rgba, expected.rgba));

  // The handlers are the tray handlers: a left release and "show" bring the window.
  ASSERT_TRUE(tray.on_icon_event);
  ASSERT_TRUE(tray.on_menu_event);
  tray.on_icon_event(app_, {platform::TrayIconEventKind::Click, platform::MouseButton::Right,
                            platform::ButtonState::Up});
  tray.on_menu_event(app_, "nothing");
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  tray.on_icon_event(app_, {platform::TrayIconEventKind::Click, platform::MouseButton::Left,
                            platform::ButtonState::Up});
  tray.on_menu_event(app_, "show");
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus", "show", "set_focus"));
}

TEST_F(SetupTray, NoDefaultIconBuildsTheTrayWithoutOne) {
  app_.stop_after_tray = true;
  app_.no_icon = true;
  (void)setup_app(app_);
  ASSERT_TRUE(app_.tray.has_value());
  EXPECT_FALSE(app_.tray->icon.has_value());
  EXPECT_EQ(app_.tray->menu.size(), 3u);
}

}  // namespace
}  // namespace velmar::lib::testing
