// Shared pieces of the command tests: an answer slot that any thread can
// fill, a dispatch that answers unknown names the way the bridge does, a
// shell with its three managed states, and a fixture with private directories.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/backend_state.h"
#include "commands/dispatcher.h"
#include "common/panic.h"
#include "diagnostics/crash_state.h"
#include "engine/engine_state.h"
#include "platform/app.h"
#include "support/fake_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmar::commands::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using velmar::testing::FakeAppHandle;
using velmar::testing::read_file;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;

struct Answer {
  bool ok = false;
  std::string text;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& answer) {
  return os << (answer.ok ? "resolved " : "rejected ") << answer.text;
}

// Receives one answer from whichever thread gives it.
class AnswerSlot {
 public:
  platform::InvokeResponder responder() const {
    return platform::InvokeResponder([shared = shared_](bool ok, std::string text) {
      std::lock_guard lock(shared->mutex);
      shared->answers.push_back(Answer{ok, std::move(text)});
      shared->ready.notify_all();
    });
  }

  // A generous real-time limit, so a lost answer fails the test instead of hanging it.
  std::optional<Answer> wait(std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready.wait_for(lock, limit, [&] { return !shared_->answers.empty(); })) {
      return std::nullopt;
    }
    return shared_->answers.front();
  }

  std::size_t count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->answers.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct Invocation {
  bool handled = false;
  // Answered before dispatch_app_command returned.
  bool answered_on_return = false;
  std::optional<Answer> answer;
};

// Starts one invocation; an unknown name is answered here as the bridge does.
inline Invocation start_invoke(platform::AppHandle& app, const std::string& command,
                               const json& args, AnswerSlot& slot) {
  const platform::InvokeResponder responder = slot.responder();
  platform::InvokeRequest request{command, args, "main", true};
  Invocation out;
  out.handled = commands::dispatch_app_command(app, request, responder);
  out.answered_on_return = responder.answered();
  if (!out.handled && !out.answered_on_return) {
    responder.reject(fmt::format("Command {} not found", command));
  }
  return out;
}

inline Invocation invoke(platform::AppHandle& app, const std::string& command,
                         const json& args = json::object()) {
  AnswerSlot slot;
  Invocation out = start_invoke(app, command, args, slot);
  out.answer = slot.wait();
  return out;
}

// The application handle with the three states the run function registers.
struct Shell {
  explicit Shell(time::Clock& clock = time::system_clock(), diagnostics::CrashState held = {})
      : backend(std::make_shared<backend::BackendState>(clock)),
        engine(std::make_shared<engine::EngineState>()),
        crash(std::make_shared<diagnostics::CrashStateHolder>(
            diagnostics::CrashStateHolder{std::move(held)})) {
    app.manage(backend).manage(engine).manage(crash);
  }

  void store_record(backend::BackendInfo info) { backend->store_info(std::move(info)); }

  FakeAppHandle app;
  std::shared_ptr<backend::BackendState> backend;
  std::shared_ptr<engine::EngineState> engine;
  std::shared_ptr<diagnostics::CrashStateHolder> crash;
};

// Leaves a lock the way a holder that failed inside it does.
template <class Mutex>
void poison(Mutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Records the messages of internal failures for one test, then puts the previous hook back.
class PanicCapture {
 public:
  PanicCapture() : previous_(take_panic_hook()) {
    set_panic_hook([shared = shared_](const PanicInfo& info) {
      std::lock_guard lock(shared->mutex);
      shared->messages.push_back(info.message.value_or("<no text>"));
    });
  }
  ~PanicCapture() { set_panic_hook(std::move(previous_)); }
  PanicCapture(const PanicCapture&) = delete;
  PanicCapture& operator=(const PanicCapture&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->messages;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  PanicHook previous_;
};

// Private log, config and data directories for every test.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    env_.set("VELMAR_LOG_DIR", log_dir().native());
    env_.set("VELMAR_CONFIG", (config_dir() / "config.json").native());
    shell_.app.app_data_dir_ = dir_ / "data";
  }

  std::filesystem::path log_dir() const { return dir_ / "logs"; }
  std::filesystem::path config_dir() const { return dir_ / "config"; }

  TempDir dir_{"velmar-commands"};
  ScopedEnv env_;
  Shell shell_;
};

}  // namespace velmar::commands::testing
