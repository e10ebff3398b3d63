// The set-up hook's tray: its menu, its settings, and an error that stops the hook.
#include "lib/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/supervisor.h"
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

// The whole hook with a backend that notes what it found at its start, then
// reports at once so that the readiness watcher ends.
class SetupLaunch : public LifecycleTest {
 protected:
  SetupLaunch() {
    env_.unset("VELMAR_ENGINE_DIR");
    env_.unset("VI_VIVUROVAD_ENGINE_BIN");
    env_.unset("VELMAR_ENGINE_BIN");
    env_.set("SETUP_TEST_RECORD", record_.native());
    const auto backend =
        dir_.write("velmar-backend",
                   "#!/bin/sh\n"
                   "if [ -e \"$2\" ]; then echo present; else echo absent; fi "
                   "> \"$SETUP_TEST_RECORD.tmp\"\n"
                   "echo \"${VELMAR_ENGINE_DIR-<unset>}\" >> \"$SETUP_TEST_RECORD.tmp\"\n"
                   "echo \"${VELMAR_ENGINE_BIN-<unset>}\" >> \"$SETUP_TEST_RECORD.tmp\"\n"
                   "mv \"$SETUP_TEST_RECORD.tmp\" \"$SETUP_TEST_RECORD\"\n"
                   "printf '{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"t\"}' "
                   "> \"$2\"\n"
                   "exec sleep 30\n");
    std::filesystem::permissions(backend, std::filesystem::perms::owner_all);
    env_.set("VELMAR_BACKEND", backend.native());
    app_.resource_dir_ = dir_ / "resources";
  }

  ~SetupLaunch() override {
    // The hook's threads end before the application they refer to goes.
    diagnostics::quitting_flag().store(true);
    backend::stop_backend(app_);
    // The supervisor looks every 2 s; a loaded machine may take a while longer.
    for (int i = 0; i < 2000 && backend_->supervisor_running->load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(backend_->supervisor_running->load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Lines the backend wrote: the runtime file "present"/"absent" at its
  // start, then VELMAR_ENGINE_DIR and VELMAR_ENGINE_BIN as it saw them.
  std::vector<std::string> backend_record() {
    for (int i = 0; i < 1000 && !std::filesystem::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path record_ = dir_ / "backend-record";
};

TEST_F(SetupLaunch, AStaleRuntimeFileIsGoneBeforeTheLaunch) {
  dir_.write("data/backend-runtime.json", R"({"host":"127.0.0.1","port":9,"token":"old"})");
  ASSERT_TRUE(setup_app(app_).has_value());
  const auto record = backend_record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], "absent");
  EXPECT_EQ(record[1], (dir_ / "data" / "engine").native()) << "always set";
  EXPECT_EQ(record[2], "<unset>") << "no engine among the resources";
}

TEST_F(SetupLaunch, AnEngineBinAlreadySetStaysWhenNoResourceEngineIsFound) {
  env_.set("VELMAR_ENGINE_BIN", "/opt/own/ollama");
  ASSERT_TRUE(setup_app(app_).has_value());
  const auto record = backend_record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[1], (dir_ / "data" / "engine").native());
  EXPECT_EQ(record[2], "/opt/own/ollama");
}

TEST_F(SetupLaunch, TheResourceEngineIsHandedOnWhenFound) {
  const auto engine = dir_.write("resources/ollama/bin/ollama", "#!/bin/sh\n");
  ASSERT_TRUE(setup_app(app_).has_value());
  const auto record = backend_record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[2], engine.native());
}

}  // namespace
}  // namespace velmar::lib::testing
