// An application handle for tests: records what the shell's code asks of the
// framework (events, exit requests, windows) without any GTK.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config/config.h"
#include "platform/app.h"

namespace velmar::testing {

// Records the name of each call in order under its own mutex. A window starts visible, and only
// show and hide change that.
class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override { record("show"), visible_ = true; }
  void hide() override { record("hide"), visible_ = false; }
  void set_focus() override { record("set_focus"); }
  void unminimize() override { record("unminimize"); }
  bool is_visible() const override { return visible_; }

  // Returns a copy, so a test can read the calls while other threads keep recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
  }
  std::string label_;
  bool visible_ = true;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Every emitted event and exit code is stored under one mutex, to be read back through copies.
// end_pages continuations and timers are held until the test runs them, so the test decides when
// each continuation happens.
class FakeAppHandle : public platform::AppHandle {
 public:
  struct Emitted {
    std::string event;
    nlohmann::json payload;
  };

  // Only a "main" window exists at first. Any other label given to get_window yields nullptr, and
  // remove_window lets a test take "main" away too.
  FakeAppHandle() { windows_["main"] = std::make_shared<FakeWindow>("main"); }

  // Returns the handle itself so registrations chain, as in handle.manage(a).manage(b).
  template <class T>
  FakeAppHandle& manage(std::shared_ptr<T> state) {
    states_.manage(std::move(state));
    return *this;
  }

  // The event name is copied into a std::string because the string_view need not outlive the call.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  std::shared_ptr<platform::Window> get_window(std::string_view label) override {
    const auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::optional<std::filesystem::path> app_data_dir() override { return app_data_dir_; }
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  app_config::Image default_window_icon() override { return app_config::default_window_icon(); }
  // While tray_error holds a message, the build fails with it and tray keeps its earlier value;
  // otherwise the settings are kept in tray for the test to inspect.
  std::expected<void, std::string> build_tray_icon(platform::TrayIconSettings settings) override {
    if (tray_error) return std::unexpected(*tray_error);
    tray = std::move(settings);
    return {};
  }
  // Held until the test ends the pages (end_held_pages), as a page still running its unload does.
  void end_pages(std::function<void()> then) override {
    std::lock_guard lock(mutex_);
    ++end_pages_calls_;
    held_page_ends_.push_back(std::move(then));
  }
  // Kept in simulated time, run by run_next_timer.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // A negative delay is clamped to zero, so the timer is due at the current simulated time. For
    // example, at now_ 0 with run_after(50ms) then run_after(-10ms), the second timer is keyed 0
    // and runs first.
    timers_.emplace(now_ + std::max(delay, std::chrono::milliseconds(0)), std::move(fn));
  }
  // The settings from the last successful build_tray_icon.
  std::optional<platform::TrayIconSettings> tray;
  std::optional<std::string> tray_error;

  int end_pages_calls() const {
    std::lock_guard lock(mutex_);
    return end_pages_calls_;
  }
  // Runs the continuations of every end_pages so far; false when there were none.
  bool end_held_pages() {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard lock(mutex_);
      // The list is swapped out under the lock and run after the lock is released. A continuation
      // may then call end_pages or emit without blocking on the non-recursive mutex, and such a
      // call is held for the next end_held_pages.
      ends.swap(held_page_ends_);
    }
    for (auto& then : ends) then();
    return !ends.empty();
  }
  // Moves simulated time to the earliest timer and runs it; false when none is set.
  bool run_next_timer() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty()) return false;
      // The multimap keeps equal deadlines in insertion order, so begin() is the earliest timer
      // and the first-set timer among ties.
      const auto first = timers_.begin();
      now_ = first->first;
      fn = std::move(first->second);
      // The timer is erased before it runs, so a timer that sets new timers cannot run twice. A
      // zero-delay timer it sets is due at the new now_ and comes next.
      timers_.erase(first);
    }
    fn();
    return true;
  }
  std::size_t timers_set() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }
  // Simulated time, moved only by run_next_timer.
  std::chrono::milliseconds timer_time() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  const platform::StateRegistry& states() const override { return states_; }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  // at() throws std::out_of_range once "main" has been removed. The cast holds because the
  // constructor puts a FakeWindow under "main".
  FakeWindow& main_window() { return static_cast<FakeWindow&>(*windows_.at("main")); }
  void remove_window(const std::string& label) { windows_.erase(label); }

  // Public and empty by default, so app_data_dir and resource_dir give nothing until a test
  // assigns a path.
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::filesystem::path> resource_dir_;

 private:
  platform::StateRegistry states_;
  std::map<std::string, std::shared_ptr<platform::Window>> windows_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_codes_;
  int end_pages_calls_ = 0;
  std::vector<std::function<void()>> held_page_ends_;
  std::chrono::milliseconds now_{0};
  // Keys are absolute simulated deadlines, that is now_ at scheduling time plus the clamped delay.
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
};

}  // namespace velmar::testing
