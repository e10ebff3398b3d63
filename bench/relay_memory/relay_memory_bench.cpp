// How much memory one large `backend_request` costs the shell, each way.
// Request: the message text is built, the process's peak resident size taken,
// then the message goes the shell's way (parsed by the bridge, its text freed,
// dispatched, relayed to a loopback backend in another process, answered).
// Answer: a small request whose answer carries the large body, from the
// dispatch to the page's answer text handed to the bridge. Both directions
// are measured at one size, which the bridge's message limit allows for a
// request (a larger size asked for is lowered to it, and the output says so).
// Each measurement runs in a fresh process, the directions alternating (which
// goes first too); the growth of the peak over the body's size is printed
// as the median with the min and max of the runs.
//
//   velmar_bench_relay_memory [MB] [runs]   (default 50, 5)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alternating.h"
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
double measure(bool large_answer, std::size_t mb) {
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
      return -1;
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
    return -1;
  }
  const double extra_mib = (peak_kib() - baseline) / 1024.0;
  const char* what = large_answer ? "answer (dispatch to the page's text, which is kept)"
                                  : "request (beyond the message text)";
  std::printf("  %s: peak growth %.1f MiB, %.2fx the body\n", what, extra_mib,
              extra_mib / static_cast<double>(mb));
  return extra_mib / static_cast<double>(mb);
}

// Growth over the body in a fresh process, handed back through a pipe; nothing on failure.
std::optional<double> measure_apart(bool large_answer, std::size_t mb) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const double ratio = measure(large_answer, mb);
    if (write(pipe_fds[1], &ratio, sizeof ratio) != sizeof ratio) _exit(1);
    std::fflush(stdout);
    _exit(ratio < 0 ? 1 : 0);
  }
  close(pipe_fds[1]);
  double ratio = -1;
  const bool got = read(pipe_fds[0], &ratio, sizeof ratio) == sizeof ratio;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || ratio < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t asked = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  // The request's message holds the body and its frame; both directions at a size it takes.
  constexpr std::size_t kLargestRequest =
      (velmar::platform::webkitgtk::kMaxInvokeMessageBytes >> 20) - 1;
  const std::size_t mb = std::min(asked, kLargestRequest);
  std::printf("both directions with a body of %zu MiB", mb);
  if (mb != asked) {
    std::printf(" (asked %zu; a request's message may hold at most %zu MiB)", asked,
                velmar::platform::webkitgtk::kMaxInvokeMessageBytes >> 20);
  }
  std::printf(", %d runs each, a fresh process per run, directions alternating\n", runs);
  std::vector<double> requests, answers;
  for (int run = 0; run < runs; ++run) {
    for (const bool large_answer : {run % 2 == 1, run % 2 == 0}) {
      const auto ratio = measure_apart(large_answer, mb);
      if (!ratio) return 1;
      (large_answer ? answers : requests).push_back(*ratio);
    }
  }
  for (const auto& [what, ratios] :
       {std::pair{"request", &requests}, std::pair{"answer", &answers}}) {
    std::printf("%s: peak growth over the body, median %.2fx (min %.2fx, max %.2fx)\n", what,
                velmar::bench::median(*ratios), *std::ranges::min_element(*ratios),
                *std::ranges::max_element(*ratios));
  }
  return 0;
}
