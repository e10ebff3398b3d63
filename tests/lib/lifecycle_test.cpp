// The window, tray and run-event handlers and every way they end the shell.
#include "lib/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "lib_test_support.h"

namespace velmar::lib::testing {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lifecycle = LifecycleTest;

TEST_F(Lifecycle, CloseRequestIsPreventedAndOnlyHidesTheWindowItIsAbout) {
  const auto [backend_pid, engine_pid] = start_children();
  FakeWindow other("other");
  int prevented = 0;
  handle_window_event(app_, other,
                      {platform::WindowEventKind::CloseRequested, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 1);
  EXPECT_THAT(other.calls(), ElementsAre("hide"));
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  expect_untouched(backend_pid, engine_pid);

  handle_window_event(app_, app_.main_window(),
                      {platform::WindowEventKind::CloseRequested, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 2);
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("hide"));
  EXPECT_FALSE(app_.main_window().is_visible());
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, FocusEventsDoNothing) {
  const auto [backend_pid, engine_pid] = start_children();
  handle_window_event(app_, app_.main_window(), {platform::WindowEventKind::Focused, {}});
  handle_window_event(app_, app_.main_window(), {platform::WindowEventKind::Unfocused, {}});
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, AGonePageIsLoggedAndNothingElseChanges) {
  const auto [backend_pid, engine_pid] = start_children();
  backend_->info = backend::BackendInfo{"127.0.0.1", 9000, "tok", std::nullopt};
  for (const bool reloading : {true, false}) {
    platform::WindowEvent event{platform::WindowEventKind::PageGone, {}};
    event.page_gone = platform::PageGone{"crashed", reloading};
    handle_window_event(app_, app_.main_window(), event);
  }
  EXPECT_THAT(events(), ElementsAre("web_process_terminated", "web_process_terminated"));
  std::ifstream in(dir_ / "logs" / diagnostics::kEventLogFileName);
  std::vector<nlohmann::json> fields;
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["level"], "warn");
    fields.push_back(entry["fields"]);
  }
  EXPECT_THAT(
      fields,
      ElementsAre(nlohmann::json{{"window", "main"}, {"reason", "crashed"}, {"reloaded", true}},
                  nlohmann::json{{"window", "main"}, {"reason", "crashed"}, {"reloaded", false}}));
  // The shell carries on: no quit, children and connection record as they were.
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_FALSE(diagnostics::quitting());
  EXPECT_TRUE(app_.exit_codes().empty());
  EXPECT_TRUE(process_running(backend_pid));
  EXPECT_TRUE(process_running(engine_pid));
  EXPECT_TRUE(backend_->info.has_value());
}

TEST_F(Lifecycle, DestroyedMarksCleanExitAndStopsBothChildren) {
  const auto [backend_pid, engine_pid] = start_children();
  backend_->info = backend::BackendInfo{"127.0.0.1", 9000, "tok", std::nullopt};
  backend_->launch = backend::LaunchContext{dir_ / "data/backend-runtime.json", dir_ / "data",
                                            backend::Python{"python3"}};

  handle_window_event(app_, app_.main_window(), {platform::WindowEventKind::Destroyed, {}});

  EXPECT_THAT(events(), ElementsAre("app_quit"));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(diagnostics::quitting());
  EXPECT_FALSE(backend_->child.has_value());
  EXPECT_FALSE(engine_->child.has_value());
  EXPECT_FALSE(process_running(backend_pid));
  EXPECT_FALSE(process_running(engine_pid));
  // Only the child is taken out; the record and the launch context stay.
  EXPECT_TRUE(backend_->info.has_value());
  EXPECT_TRUE(backend_->launch.has_value());
  EXPECT_TRUE(app_.exit_codes().empty()) << "the framework decides what follows";
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
}

TEST_F(Lifecycle, TrayShowShowsAndFocusesEveryTime) {
  on_tray_menu_event(app_, "show");
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus"));
  on_tray_menu_event(app_, "show");
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus", "show", "set_focus"));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

TEST_F(Lifecycle, TrayQuitMarksStopsBothChildrenThenRequestsExitZero) {
  const auto [backend_pid, engine_pid] = start_children();
  struct AtExit {
    bool quitting = false;
    std::vector<std::string> events;
    bool marker = true;
    bool backend_child = true;
    bool engine_child = true;
  } at_exit;
  app_.on_exit = [&](int) {
    at_exit = {diagnostics::quitting(), events(), std::filesystem::exists(marker()),
               backend_->child.has_value(), engine_->child.has_value()};
  };

  on_tray_menu_event(app_, "quit");

  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  EXPECT_TRUE(at_exit.quitting);
  EXPECT_THAT(at_exit.events, ElementsAre("app_quit"));
  EXPECT_FALSE(at_exit.marker);
  EXPECT_FALSE(at_exit.backend_child);
  EXPECT_FALSE(at_exit.engine_child);
  EXPECT_FALSE(process_running(backend_pid));
  EXPECT_FALSE(process_running(engine_pid));

  // The loop then ends and delivers the exit event: marked a second time.
  on_run_event(app_, {platform::RunEventKind::Exit, 0, {}});
  EXPECT_THAT(events(), ElementsAre("app_quit", "app_quit"));
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
}

TEST_F(Lifecycle, TrayQuitWithoutEngineStillStopsTheBackend) {
  backend_->child = spawn_sleeper();
  const auto backend_pid = backend_->child->pid();
  on_tray_menu_event(app_, "quit");
  EXPECT_FALSE(backend_->child.has_value());
  EXPECT_FALSE(process_running(backend_pid));
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  EXPECT_THAT(events(), ElementsAre("app_quit"));
}

TEST_F(Lifecycle, OtherMenuIdsDoNothing) {
  const auto [backend_pid, engine_pid] = start_children();
  for (const char* id :
       {"Show", "QUIT", "Quit", "quit ", " show", "", "hide", "exit", "separator"}) {
    on_tray_menu_event(app_, id);
  }
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  expect_untouched(backend_pid, engine_pid);
}

struct IconCase {
  const char* label;
  TrayIconEvent event;
  bool shows;
};

class TrayIcon : public LifecycleTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(TrayIcon, OnlyTheLeftButtonReleaseShowsTheWindow) {
  on_tray_icon_event(app_, GetParam().event);
  if (GetParam().shows) {
    EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus"));
  } else {
    EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

using K = TrayIconEventKind;
using B = MouseButton;
using S = ButtonState;
INSTANTIATE_TEST_SUITE_P(
    Events, TrayIcon,
    ::testing::Values(IconCase{"left_click_up", {K::Click, B::Left, S::Up}, true},
                      IconCase{"left_click_down", {K::Click, B::Left, S::Down}, false},
                      IconCase{"right_click_up", {K::Click, B::Right, S::Up}, false},
                      IconCase{"right_click_down", {K::Click, B::Right, S::Down}, false},
                      IconCase{"middle_click_up", {K::Click, B::Middle, S::Up}, false},
                      IconCase{"middle_click_down", {K::Click, B::Middle, S::Down}, false},
                      IconCase{"left_double_click_up", {K::DoubleClick, B::Left, S::Up}, false},
                      IconCase{"left_double_click_down", {K::DoubleClick, B::Left, S::Down}, false},
                      IconCase{"enter", {K::Enter, B::Left, S::Up}, false},
                      IconCase{"move", {K::Move, B::Left, S::Up}, false},
                      IconCase{"leave", {K::Leave, B::Left, S::Up}, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Lifecycle, ExitRunEventMarksCleanExitOnly) {
  const auto [backend_pid, engine_pid] = start_children();
  on_run_event(app_, {platform::RunEventKind::Exit, 0, {}});
  EXPECT_THAT(events(), ElementsAre("app_quit"));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(diagnostics::quitting());
  EXPECT_TRUE(app_.exit_codes().empty());
  EXPECT_TRUE(process_running(backend_pid)) << "children are stopped elsewhere";
  EXPECT_TRUE(process_running(engine_pid));
}

TEST_F(Lifecycle, OtherRunEventsDoNothingAndNeverPreventTheExit) {
  const auto [backend_pid, engine_pid] = start_children();
  int prevented = 0;
  on_run_event(app_, {platform::RunEventKind::Ready, std::nullopt, {}});
  on_run_event(app_, {platform::RunEventKind::ExitRequested, 0, [&] { ++prevented; }});
  on_run_event(app_, {platform::RunEventKind::ExitRequested, std::nullopt, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 0);
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, NoMainWindowMeansShowDoesNothing) {
  app_.remove_window("main");
  show_main_window(app_);
  on_tray_menu_event(app_, "show");
  on_tray_icon_event(app_, {K::Click, B::Left, S::Up});
  EXPECT_EQ(app_.get_window("main"), nullptr);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

TEST_F(Lifecycle, ShowMainWindowShowsThenFocusesNothingElse) {
  app_.main_window().hide();
  show_main_window(app_);
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("hide", "show", "set_focus"));
  EXPECT_TRUE(app_.main_window().is_visible());
}

}  // namespace
}  // namespace velmar::lib::testing
