#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "backend/backend_state.h"
#include "backend/relay.h"
#include "commands/args.h"
#include "commands/commands.h"
#include "common/blocking_pool.h"
#include "common/panic.h"
#include "common/text.h"
#include "platform/os/fatal_signals.h"

namespace velmar::commands {
namespace {

using platform::AppHandle;
using platform::InvokeResponder;

// A result already encoded as its JSON text, or the error text.
using EncodedResult = std::expected<std::string, std::string>;

EncodedResult encoded(const CommandResult& result) {
  if (!result) return std::unexpected(result.error());
  return encode_result(*result);
}

void answer_encoded(const InvokeResponder& responder, EncodedResult result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

void answer(const InvokeResponder& responder, const CommandResult& result) {
  answer_encoded(responder, encoded(result));
}

// An exception that escaped a job is an internal failure too: it goes through
// the panic hook like any other, and its description is the hook's message.
std::string report_escaped(std::optional<std::string> message) {
  try {
    if (message) panic(std::move(*message));
    panic_without_text();
  } catch (const PanicUnwind& failure) {
    return failure.what();
  }
}

std::atomic<std::size_t> relays_in_flight{0};

// One relayed request, counted from its acceptance until the backend answered
// it, or until its job is dropped without running.
class RelayInFlight {
 public:
  RelayInFlight() { relays_in_flight.fetch_add(1); }
  ~RelayInFlight() { end(); }
  RelayInFlight(const RelayInFlight&) = delete;
  RelayInFlight& operator=(const RelayInFlight&) = delete;
  void end() {
    if (!ended_.exchange(true)) relays_in_flight.fetch_sub(1);
  }

 private:
  std::atomic<bool> ended_{false};
};

// A large body of a relayed answer, handed to the page as the `body` of its
// {"status","body"} record.
class BodyToPage final : public backend::BodyPieces {
 public:
  explicit BodyToPage(const InvokeResponder& responder) : responder_(responder) {}
  void begin(std::uint16_t status) override {
    responder_.begin_text(fmt::format(R"({{"status":{}}})", status), "body");
  }
  void piece(std::string_view text) override { responder_.append_text(text); }

 private:
  const InvokeResponder& responder_;
};

// Runs `job`, which answers through the responder, in the pool's lane; an
// internal failure inside it (already recorded by the crash handler) answers
// "{name} task panicked: {}".
void run_blocking_answered(BlockingPool& lane, std::string_view name, InvokeResponder responder,
                           std::function<void(const InvokeResponder&)> job) {
  lane.spawn(
      [name = std::string(name), responder, job = std::move(job)] {
        platform::os::enable_fatal_signal_stack();  // once per worker; the pool knows no signals
        std::string failure;
        try {
          job(responder);
          return;
        } catch (const PanicUnwind& panicked) {
          failure = panicked.what();
        } catch (const std::exception& e) {
          failure = report_escaped(e.what());
        } catch (...) {
          failure = report_escaped(std::nullopt);
        }
        responder.reject(fmt::format("{} task panicked: {}", name, failure));
      },
      [name = std::string(name), responder](const std::string& reason) {
        responder.reject(fmt::format("{} task could not start: {}", name, reason));
      });
}

// The same for a job whose result is answered as it is.
void run_blocking(BlockingPool& lane, std::string_view name, InvokeResponder responder,
                  std::function<EncodedResult()> job) {
  run_blocking_answered(lane, name, std::move(responder),
                        [job = std::move(job)](const InvokeResponder& answering) {
                          answer_encoded(answering, job());
                        });
}

using MainThreadBody = std::function<CommandResult(AppHandle&, const Args&)>;
using TaskBody = std::function<void(AppHandle&, const Args&, InvokeResponder)>;

struct Command {
  std::string_view name;
  MainThreadBody main_thread;  // set for commands answered before dispatch returns
  TaskBody task;               // set for commands answered later
};

template <class T>
bool take(const std::expected<T, std::string>& arg, const InvokeResponder& responder) {
  if (arg) return true;
  responder.reject(arg.error());
  return false;
}

const std::array<Command, 15>& command_table() {
  static const std::array<Command, 15> table = {{
      {"crash_state", [](AppHandle& app, const Args&) { return crash_state(app); }, {}},
      {"acknowledge_crash", [](AppHandle&, const Args&) { return acknowledge_crash(); }, {}},
      {"append_frontend_log",
       [](AppHandle&, const Args& args) -> CommandResult {
         auto line = args.required_string("line");
         if (!line) return std::unexpected(line.error());
         return append_frontend_log(*line);
       },
       {}},
      {"recovery_info",
       [](AppHandle& app, const Args& args) -> CommandResult {
         auto lines = args.optional_count("lines");
         if (!lines) return std::unexpected(lines.error());
         return recovery_info(app, *lines);
       },
       {}},
      {"reveal_path",
       [](AppHandle&, const Args& args) -> CommandResult {
         auto path = args.required_string("path");
         if (!path) return std::unexpected(path.error());
         return reveal_path(*path);
       },
       {}},
      {"reset_app_config", [](AppHandle&, const Args&) { return reset_app_config(); }, {}},
      {"export_diagnostics_bundle",
       [](AppHandle&, const Args&) { return export_diagnostics_bundle(); },
       {}},
      {"get_engine_info", [](AppHandle& app, const Args&) { return get_engine_info(app); }, {}},
      {"start_engine", [](AppHandle& app, const Args&) { return start_engine(app); }, {}},
      {"stop_engine", [](AppHandle& app, const Args&) { return stop_engine(app); }, {}},
      {"restart_engine", [](AppHandle& app, const Args&) { return restart_engine(app); }, {}},
      {"get_backend_info",
       {},
       [](AppHandle& app, const Args&, InvokeResponder responder) {
         run_blocking(BlockingPool::shared(), "get_backend_info", responder, [&app] {
           return encoded(wait_for_backend_info(app, app.state<backend::BackendState>().clock));
         });
       }},
      {"backend_request",
       {},
       [](AppHandle& app, const Args& args, InvokeResponder responder) {
         auto& state = app.state<backend::BackendState>();
         auto method = args.required_string("method");
         if (!take(method, responder)) return;
         auto path = args.required_string("path");
         if (!take(path, responder)) return;
         auto body = args.optional_string("body");
         if (!take(body, responder)) return;
         std::optional<backend::BackendInfo> info;
         {
           auto guard = state.info_lock.lock();
           info = state.info;
         }
         if (!info) {
           responder.reject("backend not ready");
           return;
         }
         // A lane of their own: however many wait on a hung backend, the
         // other commands (a restart above all) still get a worker.
         run_blocking_answered(
             BlockingPool::relays(), "proxy", responder,
             // Moved, not copied: a request body can be tens of megabytes.
             [info = std::move(*info), method = std::move(*method), path = std::move(*path),
              body = std::move(*body),
              counted = std::make_shared<RelayInFlight>()](const InvokeResponder& answering) {
               // The answer is made from the received bytes directly: it can
               // be tens of megabytes, and a large body goes on to the page
               // in pieces while the rest is still read.
               BodyToPage pieces(answering);
               auto answer = backend::proxy_backend_request_for_page(
                   method, path, body ? std::optional<std::string_view>(*body) : std::nullopt, info,
                   platform::kLargeTextBytes, pieces);
               counted->end();
               if (!answer) {
                 answering.reject(std::move(answer.error()));
               } else if (*answer) {
                 answering.resolve(std::move(**answer));
               } else {
                 answering.end_text();
               }
             });
       }},
      {"restart_backend",
       {},
       [](AppHandle& app, const Args&, InvokeResponder responder) {
         run_blocking(BlockingPool::shared(), "restart", responder,
                      [&app] { return encoded(restart_backend(app)); });
       }},
      {"choose_session_archive",
       {},
       [](AppHandle&, const Args& args, InvokeResponder responder) {
         auto exporting = args.required_bool("exporting");
         if (!take(exporting, responder)) return;
         platform::FileDialogOptions options;
         options.filter_name = "Velmar session backup";
         options.extensions = {"zip"};
         options.save = *exporting;
         options.title = *exporting ? "Export Velmar sessions" : "Import Velmar sessions";
         if (*exporting)
           options.proposed_name = session_archive_name(std::chrono::system_clock::now());
         platform::show_file_dialog(
             std::move(options), [responder](std::optional<std::filesystem::path> chosen) {
               answer(responder, chosen ? nlohmann::ordered_json(text::path_text(*chosen))
                                        : nlohmann::ordered_json(nullptr));
             });
       }},
  }};
  return table;
}

}  // namespace

std::size_t backend_requests_in_flight() {
  return relays_in_flight.load();
}

bool dispatch_app_command(AppHandle& app, const platform::InvokeRequest& request,
                          InvokeResponder responder) {
  for (const auto& command : command_table()) {
    if (command.name != request.command) continue;
    const Args args(command.name, request.args);
    if (command.main_thread) {
      answer(responder, command.main_thread(app, args));
    } else {
      command.task(app, args, responder);
    }
    return true;
  }
  return false;
}

}  // namespace velmar::commands
