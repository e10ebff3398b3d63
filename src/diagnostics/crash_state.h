// The previous run's crash summary, computed once at start-up and held for the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmar::diagnostics {

struct CrashState {
  bool crashed = false;
  std::uint32_t reports = 0;
  std::optional<std::string> last_kind;
};

// Managed state: the value stays as computed at start-up for the whole run.
struct CrashStateHolder {
  CrashState state;
};

}  // namespace velmar::diagnostics
