// How much memory one large `backend_request` costs the shell beyond the
// message that carries it: the message text is built, the process's peak
// resident size taken, then the message goes the shell's way (parsed by the
// bridge, its text freed, dispatched, relayed to a loopback backend in another
// process, answered); the growth of the peak is printed against the body's size.
//
//   velmar_bench_relay_memory [MB]   (default 50)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "backend/backend_state.h"
#include "commands/dispatcher.h"
#include "fixture_server.h"
#include "platform/webkitgtk/invoke_message.h"
#include "support/fake_app.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The backend, in a process of its own so that what it reads is not counted.
pid_t start_backend(std::uint16_t& port) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    velmar::testing::FixtureServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    const std::uint16_t p = server.port();
    if (write(pipe_fds[1], &p, sizeof p) != sizeof p) _exit(1);
    pause();
    _exit(0);
  }
  close(pipe_fds[1]);
  if (read(pipe_fds[0], &port, sizeof port) != sizeof port) std::exit(1);
  close(pipe_fds[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  std::uint16_t port = 0;
  const pid_t backend = start_backend(port);

  velmar::testing::FakeAppHandle app;
  auto state = std::make_shared<velmar::backend::BackendState>();
  state->info = velmar::backend::BackendInfo{"127.0.0.1", port, "bench-token", std::nullopt};
  app.manage(state);

  const std::size_t body_size = mb << 20;
  auto text = std::make_unique<std::string>();
  text->reserve(body_size + 128);
  *text = R"({"cmd":"backend_request","args":{"method":"POST","path":"/notes","body":")";
  text->append(body_size, 'a');
  *text += "\"}}";
  const long baseline = peak_kib();

  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::string answer;
  {
    auto message = velmar::platform::webkitgtk::parse_invoke_message(*text);
    text.reset();  // the bridge frees the page's text once it is parsed
    if (!message) {
      std::fprintf(stderr, "%s\n", message.error().c_str());
      return 1;
    }
    velmar::platform::InvokeRequest request{std::move(message->command), std::move(message->args),
                                            "main", true};
    velmar::platform::InvokeResponder responder([&](bool ok, std::string reply) {
      std::lock_guard lock(mutex);
      answer = ok ? reply : "failed: " + reply;
      answered = true;
      done.notify_all();
    });
    velmar::commands::dispatch_app_command(app, request, responder);
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered; });
  }
  kill(backend, SIGKILL);
  waitpid(backend, nullptr, 0);
  if (answer != R"({"status":200,"body":"{}"})") {
    std::fprintf(stderr, "unexpected answer: %s\n", answer.substr(0, 200).c_str());
    return 1;
  }
  const double extra_mib = (peak_kib() - baseline) / 1024.0;
  std::printf("body: %zu MiB\n", mb);
  std::printf("peak memory beyond the message text: %.1f MiB\n", extra_mib);
  std::printf("ratio extra peak/body: %.2f\n", extra_mib / static_cast<double>(mb));
  return 0;
}
