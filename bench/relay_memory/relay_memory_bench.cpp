// How much memory one large `backend_request` costs the shell, each way.
// Request: the message text is built, the process's peak resident size taken,
// then the message goes the shell's way (parsed by the bridge, its text freed,
// dispatched, relayed to a loopback backend in another process, answered).
// Answer: a small request whose answer carries the large body, from the
// dispatch to the page's answer text handed to the bridge. The growth of the
// peak is printed against the body's size for each.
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
pid_t start_backend(std::uint16_t& port, std::size_t answer_body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_body + 2) + "\r\n\r\n\"";
    reply.append(answer_body, 'a');
    reply += '"';
    velmar::testing::FixtureServer server(answer_body == 0 ? "HTTP/1.1 200 OK\r\n\r\n{}" : reply);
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

// One direction in a process of its own, so that each has its own peak.
int measure(bool large_answer, std::size_t mb) {
  const std::size_t body_size = mb << 20;
  std::uint16_t port = 0;
  const pid_t backend = start_backend(port, large_answer ? body_size : 0);

  velmar::testing::FakeAppHandle app;
  auto state = std::make_shared<velmar::backend::BackendState>();
  state->info = velmar::backend::BackendInfo{"127.0.0.1", port, "bench-token", std::nullopt};
  app.manage(state);

  auto text = std::make_unique<std::string>();
  if (large_answer) {
    *text = R"({"cmd":"backend_request","args":{"method":"GET","path":"/sessions/1/playback"}})";
  } else {
    text->reserve(body_size + 128);
    *text = R"({"cmd":"backend_request","args":{"method":"POST","path":"/notes","body":")";
    text->append(body_size, 'a');
    *text += "\"}}";
  }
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
      answer = ok ? std::move(reply) : "failed: " + reply;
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
  const std::string expected_head = R"({"status":200,"body":")";
  const bool right = large_answer ? answer.size() == expected_head.size() + body_size + 6 &&
                                        answer.starts_with(expected_head)
                                  : answer == R"({"status":200,"body":"{}"})";
  if (!right) {
    std::fprintf(stderr, "unexpected answer: %s\n", answer.substr(0, 200).c_str());
    return 1;
  }
  const double extra_mib = (peak_kib() - baseline) / 1024.0;
  const char* what = large_answer ? "answer (dispatch to the page's text, which is kept)"
                                  : "request (beyond the message text)";
  std::printf("%s: body %zu MiB, peak growth %.1f MiB, ratio %.2f x the body\n", what, mb,
              extra_mib, extra_mib / static_cast<double>(mb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  int failed = 0;
  for (const bool large_answer : {false, true}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int result = measure(large_answer, mb);
      std::fflush(stdout);
      _exit(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  return failed;
}
