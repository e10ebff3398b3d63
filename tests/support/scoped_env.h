// Sets and removes environment variables for one test and puts every touched
// variable back as it was (set, empty or unset) when it goes out of scope.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/env.h"

namespace velmar::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Each pair sets the variable, or removes it when the value is nothing.
  ScopedEnv(
      std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> vars) {
    for (const auto& [name, value] : vars) apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ~ScopedEnv() {
    // Reverse order, so a variable touched twice ends at its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        velmar::platform::os::set_env(it->first, *it->second);
      } else {
        velmar::platform::os::unset_env(it->first);
      }
    }
  }

  void set(std::string_view name, std::string_view value) {
    remember(name);
    velmar::platform::os::set_env(name, value);
  }

  void unset(std::string_view name) {
    remember(name);
    velmar::platform::os::unset_env(name);
  }

  void apply(std::string_view name, std::optional<std::string_view> value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }

 private:
  void remember(std::string_view name) {
    saved_.emplace_back(std::string(name), velmar::platform::os::env_raw(name));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmar::testing
