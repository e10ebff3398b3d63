// The diagnostics bundle against Info-ZIP's `zip -6 -r` over the same log
// directory of about 200 MB: a few large logs and many small files. Each side
// runs in a fresh process so its peak memory is its own; the data is generated
// in a temporary directory at run time and removed afterwards.
//
//   velmar_bench_bundle [--mb N] [--keep]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/bundle.h"
#include "platform/os/env.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Log-like lines: compressible, but not trivially so.
void write_log(const fs::path& path, std::uint64_t bytes, std::mt19937_64& random) {
  static const char* const kEvents[] = {"backend_ready", "request", "engine_output",
                                        "restart",       "warn",    "chunk_transcribed"};
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::uint64_t written = 0;
  while (written < bytes) {
    line = fmt::format(
        "{{\"event\":\"{}\",\"fields\":{{\"id\":{},\"ms\":{},\"path\":\"/sessions/{:x}\"}},"
        "\"level\":\"info\",\"source\":\"shell\",\"ts\":\"2025-01-31T08:{:02}:{:02}.{:03}Z\"}}\n",
        kEvents[random() % 6], random() % 1000000, random() % 5000, random(), random() % 60,
        random() % 60, random() % 1000);
    out << line;
    written += line.size();
  }
}

void generate(const fs::path& root, std::uint64_t total_mb) {
  std::mt19937_64 random(42);
  const fs::path logs = root / "logs";
  fs::create_directories(logs / "crash");
  fs::create_directories(root / "home" / "Downloads");
  fs::create_directories(root / "config");
  const std::uint64_t total = total_mb << 20;
  // Three quarters in four large logs, the rest in 2000 small files.
  for (int i = 0; i < 4; ++i) {
    write_log(logs / fmt::format("large-{}.log", i), total * 3 / 16, random);
  }
  const int small = 2000;
  for (int i = 0; i < small; ++i) {
    write_log(logs / fmt::format("small-{:04}.jsonl", i), total / 4 / small, random);
  }
}

Run measure(const std::vector<std::string>& argv, const fs::path& cwd) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Child side: write one bundle with the environment pointing into `root`.
int run_bundle(const fs::path& root) {
  namespace os = velmar::platform::os;
  os::set_env("HOME", (root / "home").native());
  os::set_env("VELMAR_CONFIG", (root / "config" / "config.json").native());
  os::set_env("VELMAR_LOG_DIR", (root / "logs").native());
  const auto path = velmar::diagnostics::write_diagnostics_bundle();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().c_str());
    return 1;
  }
  fs::rename(*path, root / "bundle.zip");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--run-bundle") == 0) return run_bundle(argv[2]);
  std::uint64_t mb = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
      mb = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }

  const fs::path root = fs::temp_directory_path() / fmt::format("velmar-bundle-bench-{}", getpid());
  fs::remove_all(root);
  std::printf("generating about %llu MB of logs in %s\n", static_cast<unsigned long long>(mb),
              root.c_str());
  generate(root, mb);
  std::uintmax_t input = 0, largest = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root / "logs")) {
    if (!entry.is_regular_file()) continue;
    input += entry.file_size();
    largest = std::max(largest, entry.file_size());
    ++files;
  }

  const std::string self = fs::read_symlink("/proc/self/exe");
  // The event line of the bundle lands in the log directory; run zip first so
  // both see the same files.
  const Run zip = measure({"zip", "-6", "-r", "-q", (root / "ref.zip").string(), "logs"}, root);
  const Run bundle = measure({self, "--run-bundle", root.string()}, root);
  if (zip.status != 0 || bundle.status != 0) {
    std::fprintf(stderr, "a run failed: zip %d, bundle %d\n", zip.status, bundle.status);
    if (!keep) fs::remove_all(root);
    return 1;
  }

  std::printf("input: %.1f MiB in %zu files, the largest %.1f MiB\n", input / 1048576.0, files,
              largest / 1048576.0);
  std::printf("%-12s %10s %14s %14s\n", "", "time (s)", "peak RSS (MiB)", "archive (MiB)");
  std::printf("%-12s %10.2f %14.1f %14.1f\n", "zip -6 -r", zip.seconds, zip.peak_kib / 1024.0,
              size_of(root / "ref.zip") / 1048576.0);
  std::printf("%-12s %10.2f %14.1f %14.1f\n", "bundle", bundle.seconds, bundle.peak_kib / 1024.0,
              size_of(root / "bundle.zip") / 1048576.0);
  std::printf("ratio bundle/zip: time %.2f, peak memory %.2f\n", bundle.seconds / zip.seconds,
              static_cast<double>(bundle.peak_kib) / static_cast<double>(zip.peak_kib));
  if (keep) {
    std::printf("kept %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return 0;
}
