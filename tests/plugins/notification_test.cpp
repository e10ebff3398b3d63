// Runs on a private session bus (dbus-run-session); the stand-in notification
// service records what reaches it.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/os/process.h"
#include "platform/plugins/plugins.h"
#include "support/fake_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::platform::plugins {
namespace {

using velmar::testing::FakeAppHandle;
using velmar::testing::read_file;
using velmar::testing::TempDir;

// What the responder reported: ok tells success from failure, and text holds the answer's JSON or
// the error message.
struct Answer {
  bool ok = false;
  std::string text;
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.default_window_icon = app_config::default_window_icon();
    PluginSetup setup(app_, context_, [] {});
    plugin_->setup(setup);
    operations_ = setup.take_operations();
  }

  // call runs the operation stored under "plugin:notification|" plus op and waits up to 30 seconds
  // for the responder to fulfil the promise, so an answer given later or from another thread still
  // reaches the test. On timeout it records a failure and returns a default Answer, with ok false
  // and empty text.
  Answer call(const std::string& op, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    operations_.at("plugin:notification|" + op)(
        app_, args, InvokeResponder([promise](bool ok, std::string text) {
          promise->set_value({ok, std::move(text)});
        }));
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << op << " did not answer";
      return {};
    }
    return answered.get();
  }

  void start_service() {
    os::SpawnOptions options;
    // The service program is run by the system Python with the record file as its argument. It
    // writes what it receives to that file, one JSON object per line.
    options.program = VELMAR_SYSTEM_PYTHON;
    options.args = {VELMAR_FAKE_NOTIFYD, record_.string()};
    auto spawned = os::ChildProcess::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error();
    service_.emplace(std::move(*spawned));
    auto out = service_->take_stdout();
    std::array<char, 16> buffer{};
    auto n = out->read(buffer);
    // The first bytes on the service's stdout serve as its ready signal; reading zero bytes means
    // it ended before getting ready.
    ASSERT_TRUE(n && *n > 0) << "the stand-in notification service did not start";
    // libnotify learns of the new owner of the service's name through a
    // signal that the main loop delivers; the shell's loop runs, this test's
    // is pumped here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Dispatches every pending GLib event without blocking, which lets the signal about the new
      // name owner arrive before the next probe.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // Stops once permission is reported granted. After 5 seconds the loop simply ends, and the
      // test's own checks then fail.
      if (call("is_permission_granted").text == "true") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    // wait after terminate reaps the child, so no service outlives the test.
    if (service_) {
      (void)service_->terminate();
      (void)service_->wait();
    }
  }

  TempDir dir_{"velmar-notify"};
  std::filesystem::path record_ = dir_ / "notifications.jsonl";
  FakeAppHandle app_;
  app_config::AppContext context_;
  std::shared_ptr<Plugin> plugin_ = notification();
  std::map<std::string, PluginOperation, std::less<>> operations_;
  std::optional<os::ChildProcess> service_;
};

// With no service on the private bus, permission is reported false, a request answers "denied",
// and notify fails with a readable error.
TEST_F(NotificationTest, WithoutAServicePermissionIsNotGrantedAndNothingIsShown) {
  EXPECT_EQ(call("is_permission_granted").text, "false");
  EXPECT_EQ(call("request_permission").text, "\"denied\"");
  const auto shown = call("notify", {{"title", "Recording"}, {"body", "started"}});
  EXPECT_FALSE(shown.ok);
  EXPECT_THAT(shown.text, ::testing::HasSubstr("could not be shown"));
}

TEST_F(NotificationTest, WithoutASessionBusNothingTriesToStartOne) {
  // Unsetting both variables leaves no bus address to find or derive. All three operations still
  // answer, with the same no-service results.
  velmar::testing::ScopedEnv no_bus{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                    {"XDG_RUNTIME_DIR", std::nullopt}};
  EXPECT_EQ(call("is_permission_granted").text, "false");
  EXPECT_EQ(call("request_permission").text, "\"denied\"");
  EXPECT_FALSE(call("notify", {{"title", "t"}}).ok);
}

TEST_F(NotificationTest, TheServiceShowsTitleAndBodyWithTheAppsNameAndIcon) {
  start_service();
  EXPECT_EQ(call("is_permission_granted").text, "true");
  EXPECT_EQ(call("request_permission").text, "\"granted\"");
  const auto shown = call("notify", {{"title", "Recording saved"}, {"body", "12 minutes"}});
  ASSERT_TRUE(shown.ok) << shown.text;

  const auto lines = read_file(record_);
  ASSERT_FALSE(lines.empty()) << "the service saw no notification";
  const auto note = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(note["app_name"], "Velmar");
  EXPECT_EQ(note["summary"], "Recording saved");
  EXPECT_EQ(note["body"], "12 minutes");
  const auto& hints = note["hints"];
  // Either key for the image hint is accepted. The app's icon is expected as 32 by 32 pixel image
  // data.
  const auto image = hints.contains("image-data") ? hints["image-data"] : hints["image_data"];
  EXPECT_EQ(image["width"], 32);
  EXPECT_EQ(image["height"], 32);
}

TEST_F(NotificationTest, ArgumentsAreChecked) {
  start_service();
  EXPECT_FALSE(call("notify", {{"body", "no title"}}).ok);
  EXPECT_FALSE(call("notify", {{"title", "t"}, {"body", 5}}).ok);
  // Refused arguments must never reach the service, so the record file stays empty.
  EXPECT_TRUE(read_file(record_).empty());
}

}  // namespace
}  // namespace velmar::platform::plugins
