// Many page requests at once must not queue behind each other: 64
// backend_request invocations through the dispatcher against the stand-in
// backend answering each after 50 ms. Prints total time / 50 ms (ideal: about 1).
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/backend_state.h"
#include "backend/runtime_info.h"
#include "commands/dispatcher.h"
#include "platform/os/process.h"
#include "support/fake_app.h"

namespace {

constexpr int kRequests = 64;
constexpr double kDelaySeconds = 0.05;

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("velmar-bench-dispatch-{}", platform::os::current_pid());
  std::filesystem::create_directories(dir);
  const auto runtime = dir / "backend-runtime.json";

  platform::os::SpawnOptions options;
  options.program = "python3";
  options.args = {"-m", "backend.server", "--token-file", runtime.string()};
  options.working_dir = VELMAR_DEVBACKEND_DIR;
  options.extra_env = {{"VELMAR_DEVBACKEND_RESPONSE_DELAY", fmt::format("{}", kDelaySeconds)}};
  options.pipe_output = false;
  auto backend = platform::os::ChildProcess::spawn(options);
  if (!backend) {
    std::fprintf(stderr, "cannot start the stand-in backend: %s\n", backend.error().c_str());
    return 1;
  }
  auto info =
      backend::wait_for_runtime_info(runtime, std::chrono::seconds(30), time::system_clock());
  if (!info) {
    std::fprintf(stderr, "the stand-in backend did not report\n");
    backend->terminate();
    backend->wait();
    return 1;
  }

  testing::FakeAppHandle app;
  auto state = std::make_shared<backend::BackendState>();
  state->info = *info;
  app.manage(state);

  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      platform::InvokeRequest request;
      request.command = "backend_request";
      request.args = nlohmann::json::parse(R"({"method":"GET","path":"/health"})");
      platform::InvokeResponder responder([&](bool ok, std::string) {
        std::lock_guard lock(mutex);
        ++answered;
        if (!ok) ++failed;
        done.notify_one();
      });
      commands::dispatch_app_command(app, request, responder);
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered == kRequests; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed != 0) std::fprintf(stderr, "round %d: %d requests failed\n", round, failed);
    best = std::min(best, seconds);
    std::printf("round %d: %d requests in %.1f ms\n", round, kRequests, seconds * 1000);
  }
  std::printf("ratio total/50ms (best of %d): %.2f\n", rounds, best / kDelaySeconds);

  backend->terminate();
  backend->wait();
  std::filesystem::remove_all(dir);
  return 0;
}
