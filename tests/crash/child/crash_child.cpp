// Helper for the crash tests: starts like the shell (crash handler, then the
// previous-crash check that writes the session marker) and then fails in the way
// its one argument names. Where the failure's source position is known, it is
// printed first as "location=FILE:LINE:COLUMN".
#include <fmt/format.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/panic.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/crash_reports.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"

namespace {

using velmar::panic;
using velmar::PanicUnwind;

volatile bool g_never = false;

void print_location(const std::source_location& at) {
  std::printf("location=%s:%u:%u\n", at.file_name(), static_cast<unsigned>(at.line()),
              static_cast<unsigned>(at.column()));
  std::fflush(stdout);
}

[[noreturn]] void formatted_panic() {
  const auto at = std::source_location::current();
  print_location(at);
  panic(fmt::format("queue {} is in state {}", 3, "draining"), at);
}

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (g_never) return 0;
  return recurse(depth + 1) + pad[0];
}

// The id of this process's thread with that name, or 0.
pid_t thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
  }
  return 0;
}

// A blocking job's boundary: the failure becomes a value and the process goes on.
std::string run_job(std::string_view text) {
  std::string result;
  std::thread job([&] {
    try {
      panic(std::string(text));
    } catch (const PanicUnwind& failure) {
      result = failure.what();
    }
  });
  job.join();
  return result;
}

int fail(std::string_view mode) {
  const std::map<std::string_view, int> signals = {
      {"raise-SIGSEGV", SIGSEGV}, {"raise-SIGBUS", SIGBUS},   {"raise-SIGFPE", SIGFPE},
      {"raise-SIGILL", SIGILL},   {"raise-SIGABRT", SIGABRT}, {"raise-SIGTRAP", SIGTRAP},
      {"raise-SIGSYS", SIGSYS}};
  if (const auto it = signals.find(mode); it != signals.end()) {
    std::raise(it->second);
    return 3;
  }
  if (mode == "panic" || mode == "fault-in-previous") formatted_panic();
  if (mode == "hang-in-previous") std::raise(SIGSEGV);
  if (mode == "panic-guarded") {
    velmar::guard_callback([] { formatted_panic(); });
    return 3;
  }
  if (mode == "panic-thread") {
    std::thread([] { formatted_panic(); }).join();
    return 3;
  }
  if (mode == "panic-no-text") {
    const auto at = std::source_location::current();
    print_location(at);
    velmar::panic_without_text(at);
  }
  if (mode == "runtime-error") throw std::runtime_error("disk on fire");
  if (mode == "throw-int") throw 42;
  if (mode == "throw-c-string") throw "constant text";
  if (mode == "throw-string") throw std::string("owned text");
  if (mode == "terminate") std::terminate();
  if (mode == "abort") std::abort();
  if (mode == "bad-write") {
    // A page with no access: a real fault that no sanitizer intercepts first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 4;
    std::printf("fault=%p\n", page);
    std::fflush(stdout);
    *static_cast<volatile int*>(page) = 1;
    return 3;
  }
  if (mode == "stack-overflow") return recurse(0);
  if (mode == "thread-stack-overflow") {
    velmar::platform::os::spawn_detached_thread([] { recurse(0); });
    for (;;) ::pause();
  }
  if (mode == "sized-thread-stack-overflow") {
    // A thread of a size the shell chooses, as the context thread is made.
    (void)velmar::platform::os::run_on_thread_with_stack(1 << 20, "deep", [] { recurse(0); });
    return 3;
  }
  if (mode == "spawner-SIGSEGV") {
    // A fault on the thread that forks every child: it is woken by starting a
    // child, then sent the signal. A thread that blocks it would never see it.
    velmar::platform::os::SpawnOptions options;
    options.program = "/bin/true";
    options.pipe_output = false;
    auto child = velmar::platform::os::ChildProcess::spawn(options);
    if (!child || !child->wait()) return 4;
    const pid_t spawner = thread_named("velmar-spawner");
    if (spawner <= 0) return 5;
    ::syscall(SYS_tgkill, ::getpid(), spawner, SIGSEGV);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 3;
  }
  if (mode == "glib-error") {
    // As WebKit ends the process when a web process dies at its start: a
    // fatal GLib error, with children (and theirs) running.
    const auto mark = std::filesystem::path(std::getenv("VELMAR_LOG_DIR")) / "grandchild";
    velmar::platform::os::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 60 & echo $! > \"$0.new\"; mv \"$0.new\" \"$0\"; wait",
                    mark.native()};
    options.pipe_output = false;
    auto child = velmar::platform::os::ChildProcess::spawn(options);
    if (!child) return 4;
    for (int i = 0; i < 500 && !std::filesystem::exists(mark); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream grandchild(mark);
    std::string pid;
    if (!std::getline(grandchild, pid)) return 5;
    std::printf("children=%u %s\n", child->pid(), pid.c_str());
    std::fflush(stdout);
    g_error("the web process died at its start");
    return 3;
  }
  if (mode == "job-panic") {
    std::printf("job result: %s\n", run_job("job failed").c_str());
    return 0;
  }
  if (mode == "two-jobs") {
    // Both fail at the same moment; each must leave its own report.
    std::barrier start(2);
    std::vector<std::thread> jobs;
    for (int i = 0; i < 2; ++i) {
      jobs.emplace_back([&start, i] {
        start.arrive_and_wait();
        try {
          panic(fmt::format("job {} failed", i));
        } catch (const PanicUnwind&) {
        }
      });
    }
    for (auto& job : jobs) job.join();
    return 0;
  }
  std::fprintf(stderr, "unknown mode %.*s\n", static_cast<int>(mode.size()), mode.data());
  return 2;
}

}  // namespace

// For two modes, the handler in place before the shell's fails on its own.
void install_failing_previous_hook(std::string_view mode) {
  if (mode == "fault-in-previous") {
    velmar::set_panic_hook([](const velmar::PanicInfo&) {
      volatile int* volatile target =
          static_cast<int*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      *target = 1;
    });
  } else if (mode == "hang-in-previous") {
    velmar::set_panic_hook([](const velmar::PanicInfo&) {
      for (;;) ::pause();
    });
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  install_failing_previous_hook(argv[1]);
  velmar::diagnostics::install_crash_handler();
  velmar::diagnostics::detect_previous_crash();
  return fail(argv[1]);
}
