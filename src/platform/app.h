// The application surface the shell's code is written against: builder,
// application handle, windows, command invocations, events and message boxes.
// The real implementation lives in webkitgtk/; tests use fakes of AppHandle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app_config/config.h"
#include "common/panic.h"

namespace velmar::platform {

// The command-line arguments of the process, kept for the platform layer.
void set_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments();

// Sets the process's own environment up before anything else runs: the
// clean search path in place of PATH, and no variable that would open the
// web view to other local users. Children inherit it.
void prepare_process_environment();

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual bool is_visible() const = 0;
};

// Managed state objects, one per type, looked up by type.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The state shared, for a thread that may outlive the caller that started it.
  // Looking up a type that was never registered is an internal failure.
  template <class T>
  std::shared_ptr<T> shared_state() const {
    {
      std::lock_guard lock(mutex_);
      const auto it = states_.find(std::type_index(typeid(T)));
      if (it != states_.end()) return std::static_pointer_cast<T>(it->second);
    }
    panic(std::string("state not managed for type ") + typeid(T).name());
  }

  // Looking up a type that was never registered is an internal failure.
  template <class T>
  T& state() const {
    if (T* found = try_state<T>()) return *found;
    panic(std::string("state not managed for type ") + typeid(T).name());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class AppHandle;
class Plugin;

// The tray: a menu of items and separators, and the icon's mouse events.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  static TrayMenuItem separator() { return TrayMenuItem{}; }
  bool is_separator() const { return id.empty(); }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
  TrayIconEventKind kind;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayIconSettings {
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(AppHandle&, std::string_view item_id)> on_menu_event;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon_event;
  std::optional<app_config::Image> icon;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page. Any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Ends the event loop with `code`; the exit run event is still delivered. Any thread.
  virtual void exit(int code) = 0;
  // The window with this label, if it exists. Main thread.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // The per-application data folder; nothing when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // The folder of the shell's executable.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  // The default window icon of the compiled-in configuration.
  virtual app_config::Image default_window_icon() = 0;
  // Builds the tray icon; it stays for the life of the application. Main thread.
  virtual std::expected<void, std::string> build_tray_icon(TrayIconSettings settings) = 0;
  // Lets every window's page end as a closing browser tab's does (its
  // beforeunload handlers run); the windows stay. `then` runs once, on the main
  // thread, when every page has ended (at once when there is none). A page that
  // never ends never runs it: the caller bounds its own wait. Main thread.
  virtual void end_pages(std::function<void()> then) = 0;
  // Runs `fn` on the main thread after `delay`. Any thread.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  virtual const StateRegistry& states() const = 0;
  template <class T>
  T& state() const {
    return states().state<T>();
  }
};

// One answer to one invocation. Copies share the answer; the first of
// resolve/reject wins, and an invocation dropped without an answer is rejected.
// Results whose one text field is this large or larger may be answered in
// pieces while the text is made (see InvokeResponder::begin_text).
inline constexpr std::size_t kLargeTextBytes = std::size_t{1} << 20;

// Where a result's large text field goes, piece by piece.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // The text's next piece: well-formed UTF-8 of whole characters.
  virtual void append(std::string_view piece) = 0;
  // The whole text was given: the result is answered.
  virtual void end() = 0;
  // The result failed with `error` instead; the pieces are dropped.
  virtual void fail(std::string error) = 0;
};

class InvokeResponder {
 public:
  using Deliver = std::function<void(bool ok, std::string text)>;
  // Opens the sink of a result whose text field `key` follows, last, the
  // fields of the compact JSON object `fields`.
  using OpenText = std::function<std::unique_ptr<TextSink>(std::string fields, std::string key)>;
  // Without `open_text`, a text result goes to `deliver` as its JSON text.
  explicit InvokeResponder(Deliver deliver, OpenText open_text = {});

  // `json_text` is the compact JSON of the result, in the record's field order.
  void resolve(std::string json_text) const;
  // A result made of `fields` (a compact JSON object) and, last, the text
  // field `key`, whose text comes in pieces through append_text until
  // end_text answers it (reject instead fails it). The page gets the text
  // without JSON escaping or parsing, and the shell need not hold all of it.
  // One thread calls these in turn.
  void begin_text(std::string fields, std::string key) const;
  void append_text(std::string_view piece) const;
  void end_text() const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args;           // the page's argument object
  std::string window_label;      // the window the page lives in
  bool from_app_origin = false;  // the page was served from the embedded assets
};

// Returns false when the name is not one of the handler's commands; the bridge
// then answers "Command {} not found".
using CommandHandler = std::function<bool(AppHandle&, const InvokeRequest&, InvokeResponder)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, PageGone };
// The process behind a window's page ended; the window loads the page again
// unless it has already done so a few times in a row.
struct PageGone {
  std::string reason;  // "crashed", "exceeded-memory-limit" or "terminated-by-api"
  bool reloading = false;
};
struct WindowEvent {
  WindowEventKind kind;
  // Set for CloseRequested: keeps the window open.
  std::function<void()> prevent_close;
  // Set for PageGone.
  std::optional<PageGone> page_gone;
};
using WindowEventHandler = std::function<void(AppHandle&, Window&, const WindowEvent&)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;
  // Set for ExitRequested when the request came from the last window closing.
  std::function<void()> prevent_exit;
};
using RunEventCallback = std::function<void(AppHandle&, const RunEvent&)>;

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop; ends the process with the loop's exit code.
  [[noreturn]] virtual void run(RunEventCallback on_run_event) = 0;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_->manage(std::move(state));
    return *this;
  }
  // Plugins are set up in the order they were added.
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // SIGTERM (the desktop session's quit), SIGINT (a terminal's) or SIGHUP (its
  // terminal or session gone); without a handler the event loop simply ends with code 0.
  Builder& on_termination_request(std::function<void(AppHandle&)> handler);

  std::expected<std::unique_ptr<App>, std::string> build(app_config::AppContext context);

 private:
  std::unique_ptr<StateRegistry> states_ = std::make_unique<StateRegistry>();
  std::vector<std::shared_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  SetupHook setup_;
  WindowEventHandler window_event_handler_;
  std::function<void(AppHandle&)> termination_handler_;
};

enum class MessageLevel { Info, Error };

struct FileDialogOptions {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
  bool save = false;                    // a save dialog, else open one file
  std::optional<std::string> proposed_name;
};

// Shows a native file dialog without blocking the event loop; `done` runs on
// the main thread with the chosen file, or nothing when none was chosen. Main thread.
void show_file_dialog(FileDialogOptions options,
                      std::function<void(std::optional<std::filesystem::path>)> done);

// A modal box with one OK button; returns when it is dismissed. Works before
// any application exists.
void message_box(std::string_view title, std::string_view text, MessageLevel level);

}  // namespace velmar::platform
