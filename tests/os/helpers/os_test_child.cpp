// A child for the process tests. Arguments are steps run in order:
//   out TEXT | err TEXT   write TEXT (no line feed) to stdout / stderr
//   fill N                write N bytes 'x' to stdout
//   env NAME              write the variable's value, or "<unset>", and a line feed
//   cwd                   write the working directory and a line feed
//   sleep MS              sleep
//   raise SIGNAL          raise the signal (a number); the child goes on if it survives
//   sigmask               write "blocked" or "clear" for the signal mask, and a line feed
//   fds                   write the numbers of the open descriptors, blank-separated, and a line
//   feed stdin                 write what standard input is (the target of /proc/self/fd/0) and a
//   line feed
//   fork-sleeper MS       fork a plain child that sleeps MS, write its pid and a line feed
//   pgid                  write the process group id and a line feed
//   umask                 write the umask (decimal) and a line feed
//   exit CODE             exit with CODE
// With no exit step the child exits with 0.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) std::_Exit(120);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      write_all(1, arg), ++i;
    } else if (step == "err") {
      write_all(2, arg), ++i;
    } else if (step == "fill") {
      write_all(1, std::string(std::stoul(arg), 'x')), ++i;
    } else if (step == "env") {
      const char* value = std::getenv(arg.c_str());
      write_all(1, (value ? std::string(value) : std::string("<unset>")) + "\n"), ++i;
    } else if (step == "cwd") {
      char buf[4096];
      write_all(1, std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg))), ++i;
    } else if (step == "raise") {
      ::raise(std::stoi(arg)), ++i;
    } else if (step == "sigmask") {
      sigset_t set;
      sigemptyset(&set);
      pthread_sigmask(SIG_BLOCK, nullptr, &set);
      bool any = false;
      for (int s = 1; s < NSIG; ++s) any = any || sigismember(&set, s) == 1;
      write_all(1, any ? "blocked\n" : "clear\n");
    } else if (step == "fds") {
      // The directory stream's own descriptor is left out.
      DIR* dir = ::opendir("/proc/self/fd");
      if (dir == nullptr) return 124;
      std::vector<int> fds;
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
      }
      ::closedir(dir);
      std::sort(fds.begin(), fds.end());
      std::string text;
      for (const int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
      write_all(1, text + "\n");
    } else if (step == "stdin") {
      char target[4096];
      const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
      write_all(1, (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "<closed>") + "\n");
    } else if (step == "spawn-sleeper") {
      velmar::platform::os::SpawnOptions options;
      options.program = "/proc/self/exe";
      options.args = {"sleep", "60000"};
      auto child = velmar::platform::os::ChildProcess::spawn(options);
      if (!child) return 123;
      write_all(1, std::to_string(child->pid()) + "\n");
      // Kept, never waited for: this process is meant to die first.
      static auto* kept = new velmar::platform::os::ChildProcess(std::move(*child));
      (void)kept;
    } else if (step == "fork-sleeper") {
      // A plain child of its own, as a program's helper process would be:
      // no parent-death signal, so only its group's end takes it down.
      const pid_t sleeper = ::fork();
      if (sleeper < 0) return 122;
      if (sleeper == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        std::_Exit(0);
      }
      write_all(1, std::to_string(sleeper) + "\n"), ++i;
    } else if (step == "umask") {
      const mode_t mask = ::umask(0);
      write_all(1, std::to_string(mask) + "\n");
    } else if (step == "pgid") {
      write_all(1, std::to_string(::getpgid(0)) + "\n");
    } else if (step == "exit") {
      return std::stoi(arg);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 125;
    }
  }
  return 0;
}
