/*
 * Blocking bodies of the asynchronous commands: waiting for backend info polls the shared backend
 * record until it is stored or the wait runs out, and a restart reports only its failure text,
 * answering null on success.
 */
#include "backend/backend_state.h"
#include "backend/runtime_info.h"
#include "backend/supervisor.h"
#include "commands/commands.h"

namespace velmar::commands {

CommandResult wait_for_backend_info(platform::AppHandle& app, time::Clock& clock,
                                    std::chrono::milliseconds wait) {
  auto& state = app.state<backend::BackendState>();
  const auto deadline = clock.now() + wait;
  while (true) {
    // Noted before the look: a record stored after it cuts the next pause short.
    const auto seen = state.info_stored.generation();
    std::optional<backend::BackendInfo> copy;
    {
      auto guard = state.info_lock.lock();
      copy = state.info;
    }
    if (copy) return backend::to_json(*copy);
    // Checked after the look, so a record present at the deadline is still returned, and a zero
    // wait still looks once.
    if (clock.now() >= deadline) return std::unexpected("backend not ready");
    clock.sleep_unless_woken(kBackendInfoPoll, state.info_stored, seen);
  }
}

CommandResult restart_backend(platform::AppHandle& app) {
  if (auto restarted = backend::restart_backend_now(app); !restarted) {
    return std::unexpected(restarted.error());
  }
  return nullptr;
}

}  // namespace velmar::commands
