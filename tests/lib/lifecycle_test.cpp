// The window, tray and run-event handlers and every way they end the shell.
#include "lib/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "commands/dispatcher.h"
#include "lib_test_support.h"
#include "support/http_request.h"

namespace velmar::lib::testing {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lifecycle = LifecycleTest;

// Sends the close request to a window other than main first, to show that the handler hides the
// window it was given and not the main one. The prevent callback counts each blocked close, so it
// reads 1 after the first request.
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

  // The same request on the main window also only hides it, and the count reaches 2. Quitting, the
  // marker and both children stay as they were, so a close never ends the shell.
  handle_window_event(app_, app_.main_window(),
                      {platform::WindowEventKind::CloseRequested, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 2);
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("hide"));
  EXPECT_FALSE(app_.main_window().is_visible());
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, FocusEventsDoNothing) {
  const auto [backend_pid, engine_pid] = start_children();
  // Focus events carry an empty prevent callback; the handler must neither call it nor touch the
  // window.
  handle_window_event(app_, app_.main_window(), {platform::WindowEventKind::Focused, {}});
  handle_window_event(app_, app_.main_window(), {platform::WindowEventKind::Unfocused, {}});
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, AGonePageIsLoggedAndNothingElseChanges) {
  const auto [backend_pid, engine_pid] = start_children();
  // The connection record is set first so the last check can show that a lost page leaves it in
  // place.
  backend_->info = backend::BackendInfo{"127.0.0.1", 9000, "tok", std::nullopt};
  // Both reload flags are sent, true then false, to show that the log copies `reloaded` as given,
  // with one warn line per event.
  for (const bool reloading : {true, false}) {
    platform::WindowEvent event{platform::WindowEventKind::PageGone, {}};
    event.page_gone = platform::PageGone{"crashed", reloading};
    handle_window_event(app_, app_.main_window(), event);
  }
  EXPECT_THAT(events(), ElementsAre("web_process_terminated", "web_process_terminated"));
  // Reads the log a second time because events() keeps only the event name; level and fields are
  // checked here.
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
  // A launch context is filled in so the test can show that the Destroyed path clears only the
  // child handles.
  backend_->launch = backend::LaunchContext{dir_ / "data/backend-runtime.json", dir_ / "data",
                                            backend::Python{"python3"}};

  // Destroyed stops everything at once, without the page wait that the tray quit has. It writes
  // one app_quit line, removes the marker, sets quitting and takes and ends both children.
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

// Show is not a toggle: each "show" repeats show then set_focus in that order and logs nothing.
TEST_F(Lifecycle, TrayShowShowsAndFocusesEveryTime) {
  on_tray_menu_event(app_, "show");
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus"));
  on_tray_menu_event(app_, "show");
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("show", "set_focus", "show", "set_focus"));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

// A backend on loopback that takes the relay's connection and answers only
// when the test says so: the page's request is in flight until then.
class HeldBackend {
 public:
  // The listener's port goes into the backend record, so the relay connects to this listener.
  std::uint16_t port() const { return listener_.port(); }

  // Takes the connection, reads the whole request and answers 200 with `body`.
  std::string answer(const std::string& body) {
    // Blocks until the relay's connection is taken and returns the raw request text for checks on
    // method and path. Content-Length is the body's byte count, for example 11 for {"ok":true}.
    return listener_.answer_one(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  }

 private:
  velmar::testing::LoopbackListener listener_;  // a connection never taken is refused
};

// Records, through HookedApp's on_exit, the shell's state at the moment exit is requested. Tests
// can then check what was already done before exit(0) and not just after it.
class TrayQuit : public LifecycleTest {
 protected:
  // The defaults describe a shell that has done nothing. Only an exit request overwrites them, so
  // if exit never comes, every check in expect_stopped_and_exited fails.
  struct AtExit {
    bool quitting = false;
    std::vector<std::string> events;
    bool marker = true;
    bool backend_child = true;
    bool engine_child = true;
    int page_ends = 0;
  };

  TrayQuit() {
    // Runs inside HookedApp::exit before the base class records the code, so the snapshot comes
    // before the code appears in exit_codes().
    app_.on_exit = [this](int) {
      at_exit_ = {diagnostics::quitting(),           events(),
                  std::filesystem::exists(marker()), backend_->child.has_value(),
                  engine_->child.has_value(),        app_.end_pages_calls()};
    };
  }

  // Sends the page's save as it does through the bridge; its answer lands in the returned future.
  std::future<std::pair<bool, std::string>> send_page_request(std::uint16_t port) {
    // Points the record at the held backend, so the dispatched request waits until the test
    // answers.
    backend_->info = backend::BackendInfo{"127.0.0.1", port, "tok", std::nullopt};
    // The promise is shared with the responder, which can answer after this function has returned;
    // the caller waits on the future.
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answered->get_future();
    const platform::InvokeResponder responder([answered](bool ok, std::string text) {
      answered->set_value({ok, std::move(text)});
    });
    // Mirrors the page's bridge call: a PUT of a small JSON body to /config/storage for the main
    // window.
    const platform::InvokeRequest request{
        "backend_request",
        {{"method", "PUT"}, {"path", "/config/storage"}, {"body", R"({"save_transcripts":true})"}},
        "main",
        true};
    // Dispatch accepting the request only starts it; the answer arrives later through the
    // responder.
    EXPECT_TRUE(commands::dispatch_app_command(app_, request, responder));
    return future;
  }

  // Still waiting: quitting, the marker still there, nothing stopped, no exit asked for.
  void expect_waiting(std::uint32_t backend_pid, std::uint32_t engine_pid) {
    // Quit has begun, so quitting is true, but nothing final has happened: the marker remains, the
    // children run and no exit code is recorded.
    EXPECT_TRUE(diagnostics::quitting());
    EXPECT_TRUE(std::filesystem::exists(marker()));
    EXPECT_TRUE(app_.exit_codes().empty());
    EXPECT_TRUE(backend_->child.has_value());
    EXPECT_TRUE(engine_->child.has_value());
    EXPECT_TRUE(process_running(backend_pid));
    EXPECT_TRUE(process_running(engine_pid));
  }

  // Checks the snapshot taken at the exit request, so the marking, the stop and one end_pages call
  // must all come before exit(0), not after it.
  void expect_stopped_and_exited(std::uint32_t backend_pid, std::uint32_t engine_pid) {
    EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
    EXPECT_TRUE(at_exit_.quitting);
    EXPECT_THAT(at_exit_.events, ElementsAre("app_quit"));
    EXPECT_FALSE(at_exit_.marker);
    EXPECT_FALSE(at_exit_.backend_child);
    EXPECT_FALSE(at_exit_.engine_child);
    EXPECT_EQ(at_exit_.page_ends, 1);
    EXPECT_FALSE(process_running(backend_pid));
    EXPECT_FALSE(process_running(engine_pid));
  }

  AtExit at_exit_;
};

TEST_F(TrayQuit, MarksThenEndsThePageThenStopsBothChildrenAndRequestsExitZero) {
  const auto [backend_pid, engine_pid] = start_children();

  on_tray_menu_event(app_, "quit");

  // Quitting at once, so the supervisors restart nothing; the page is asked
  // to end. The marking waits for the page: a crash in the wait is a crash.
  EXPECT_THAT(events(), IsEmpty());
  // The page is asked to end once right away, while the event log stays empty: the marking waits
  // for the page.
  EXPECT_EQ(app_.end_pages_calls(), 1);
  expect_waiting(backend_pid, engine_pid);

  // With no backend request in flight, the page's end leads straight to the stop and exit, with no
  // timer run.
  ASSERT_TRUE(app_.end_held_pages());
  expect_stopped_and_exited(backend_pid, engine_pid);

  // The loop then ends and delivers the exit event: marked a second time.
  on_run_event(app_, {platform::RunEventKind::Exit, 0, {}});
  EXPECT_THAT(events(), ElementsAre("app_quit", "app_quit"));
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  // The page's bound runs out later and changes nothing.
  while (app_.run_next_timer()) {
  }
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
}

TEST_F(TrayQuit, WithoutEngineStillStopsTheBackend) {
  // Only the backend gets a child; the quit has to cope with an engine that has none.
  backend_->child = spawn_sleeper();
  const auto backend_pid = backend_->child->pid();
  on_tray_menu_event(app_, "quit");
  app_.end_held_pages();
  EXPECT_FALSE(backend_->child.has_value());
  EXPECT_FALSE(process_running(backend_pid));
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  EXPECT_THAT(events(), ElementsAre("app_quit"));
}

TEST_F(TrayQuit, TheBackendAnswersThePagesLastRequestBeforeItStops) {
  const auto [backend_pid, engine_pid] = start_children();
  HeldBackend held;
  auto answer = send_page_request(held.port());
  // The counter covers relay requests across the process. It reads 1 because the held backend has
  // not answered.
  ASSERT_EQ(commands::backend_requests_in_flight(), 1u);

  on_tray_menu_event(app_, "quit");
  app_.end_held_pages();
  // Each look finds the request still under way and looks again later.
  for (int i = 0; i < 5; ++i) {
    expect_waiting(backend_pid, engine_pid);
    ASSERT_EQ(app_.timers_set(), 2u) << "the next look and the page's bound";
    ASSERT_TRUE(app_.run_next_timer());
  }
  expect_waiting(backend_pid, engine_pid);

  // Blocks until the relay connects and sends its request, then answers it.
  const std::string request = held.answer(R"({"ok":true})");
  EXPECT_THAT(request, ::testing::StartsWith("PUT /config/storage HTTP/1.1\r\n"));
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // The responder wraps status and body into one JSON string, with the backend's body escaped
  // inside it.
  EXPECT_EQ(answer.get(),
            std::make_pair(true, std::string(R"({"status":200,"body":"{\"ok\":true}"})")));
  EXPECT_EQ(commands::backend_requests_in_flight(), 0u);
  // Still waiting even though the counter is zero: the next look happens only when its timer
  // fires.
  expect_waiting(backend_pid, engine_pid);

  // This look finds nothing in flight, so the stop and exit happen before the page's 2000ms bound.
  ASSERT_TRUE(app_.run_next_timer());
  expect_stopped_and_exited(backend_pid, engine_pid);
  EXPECT_LT(app_.timer_time(), 2000ms);
}

TEST_F(TrayQuit, ARequestThatNeverEndsHoldsTheQuitOneSecondAtMost) {
  const auto [backend_pid, engine_pid] = start_children();
  auto held = std::make_unique<HeldBackend>();
  auto answer = send_page_request(held->port());

  on_tray_menu_event(app_, "quit");
  app_.end_held_pages();
  // Fires timers until exit is requested or none are left.
  while (app_.exit_codes().empty() && app_.run_next_timer()) {
  }
  expect_stopped_and_exited(backend_pid, engine_pid);
  // The fake clock reads 1000ms at the exit, the most that an open request may hold the quit.
  EXPECT_EQ(app_.timer_time(), 1000ms);
  EXPECT_EQ(commands::backend_requests_in_flight(), 1u) << "the quit did not wait for it";

  held.reset();  // refused: the relay's job ends
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // A refused connection reaches the page as ok false.
  EXPECT_FALSE(answer.get().first);
  EXPECT_EQ(commands::backend_requests_in_flight(), 0u);
}

TEST_F(TrayQuit, APageThatNeverEndsHoldsTheQuitTwoSecondsAtMost) {
  const auto [backend_pid, engine_pid] = start_children();
  on_tray_menu_event(app_, "quit");
  // end_held_pages is never called. The only timer is the page's bound, which fires at 2000ms and
  // goes on to the stop and exit.
  ASSERT_TRUE(app_.run_next_timer());
  expect_stopped_and_exited(backend_pid, engine_pid);
  EXPECT_EQ(app_.timer_time(), 2000ms);

  // The page's late end goes no further.
  ASSERT_TRUE(app_.end_held_pages());
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  EXPECT_EQ(app_.timers_set(), 0u);
}

TEST_F(TrayQuit, ASecondQuitWhileWaitingDoesNothingMore) {
  const auto [backend_pid, engine_pid] = start_children();
  on_tray_menu_event(app_, "quit");
  // The repeat adds no end_pages call and no second timer; the one timer is the page's bound.
  on_tray_menu_event(app_, "quit");
  EXPECT_EQ(app_.end_pages_calls(), 1);
  EXPECT_EQ(app_.timers_set(), 1u);
  EXPECT_THAT(events(), IsEmpty());
  expect_waiting(backend_pid, engine_pid);

  app_.end_held_pages();
  expect_stopped_and_exited(backend_pid, engine_pid);
  // A quit after the exit still leaves one end_pages call, one app_quit and one exit code.
  on_tray_menu_event(app_, "quit");
  while (app_.run_next_timer()) {
  }
  EXPECT_THAT(app_.exit_codes(), ElementsAre(0));
  EXPECT_THAT(events(), ElementsAre("app_quit"));
  EXPECT_EQ(app_.end_pages_calls(), 1);
}

TEST_F(Lifecycle, OtherMenuIdsDoNothing) {
  const auto [backend_pid, engine_pid] = start_children();
  // Ids must match exactly: case, surrounding spaces, an empty id and other words are all ignored.
  for (const char* id :
       {"Show", "QUIT", "Quit", "quit ", " show", "", "hide", "exit", "separator"}) {
    on_tray_menu_event(app_, id);
  }
  EXPECT_THAT(app_.main_window().calls(), IsEmpty());
  expect_untouched(backend_pid, engine_pid);
}

// `label` names the test case, and `shows` tells whether the main window should show.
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
// Enter, Move and Leave use Left and Up, so only the kind differs from left_click_up. A handler
// that read only the button and state would fail these cases.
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

// The Exit event by itself marks a clean exit and sets quitting, but it stops no child and asks
// for no exit.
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
  // ExitRequested, with or without a code, must never call the prevent callback, so the
  // framework's exit goes ahead.
  on_run_event(app_, {platform::RunEventKind::ExitRequested, 0, [&] { ++prevented; }});
  on_run_event(app_, {platform::RunEventKind::ExitRequested, std::nullopt, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 0);
  expect_untouched(backend_pid, engine_pid);
}

TEST_F(Lifecycle, NoMainWindowMeansShowDoesNothing) {
  // With main removed, all three show paths return quietly, and nothing creates the window again.
  app_.remove_window("main");
  show_main_window(app_);
  on_tray_menu_event(app_, "show");
  on_tray_icon_event(app_, {K::Click, B::Left, S::Up});
  EXPECT_EQ(app_.get_window("main"), nullptr);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_.exit_codes().empty());
}

TEST_F(Lifecycle, ShowMainWindowShowsThenFocusesNothingElse) {
  // The hide goes through the fake so that it is recorded; show_main_window adds exactly show and
  // then set_focus.
  app_.main_window().hide();
  show_main_window(app_);
  EXPECT_THAT(app_.main_window().calls(), ElementsAre("hide", "show", "set_focus"));
  EXPECT_TRUE(app_.main_window().is_visible());
}

}  // namespace
}  // namespace velmar::lib::testing
