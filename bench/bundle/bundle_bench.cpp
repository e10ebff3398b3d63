// The diagnostics bundle against Info-ZIP's `zip -6 -r` over the same log
// directory of about 200 MB: a few large logs and many small files. Each run
// is a fresh process so its peak memory is its own; the two sides alternate
// (which one goes first alternates too) and the ratio of the medians is
// printed with the smallest and largest ratio of a pair. The bundle's memory
// is its peak above the process's own resident size before it starts. The
// data is generated in a temporary directory at run time and removed afterwards.
//
//   velmar_bench_bundle [--mb N] [--runs N] [--keep]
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

// One child process's figures: wall time, CPU time, peak resident size as reported by the kernel,
// and exit status, where -1 means the child did not exit normally.
struct Run {
  double seconds = 0;
  double user = 0;
  double system = 0;
  long peak_kib = 0;
  int status = -1;
};

// For an even count it averages the two middle values, so {1, 3, 5, 7} gives 4. Every caller
// passes at least one value, since runs is never below 1.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Resident kilobytes from /proc/self/status: "VmRSS" now or "VmHWM", the peak.
long status_kib(const char* key) {
  // Returns 0 when the file cannot be read or the key is absent. strtol skips the spaces after the
  // colon and stops at the " kB" unit.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Log-like lines: compressible, but not trivially so.
void write_log(const fs::path& path, std::uint64_t bytes, std::mt19937_64& random) {
  static const char* const kEvents[] = {"backend_ready", "request", "engine_output",
                                        "restart",       "warn",    "chunk_transcribed"};
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::uint64_t written = 0;
  // Writing stops after the first line that reaches `bytes`, so each file overshoots its target by
  // less than one line.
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
  // A fixed seed gives the same content each time this program runs with the same --mb.
  std::mt19937_64 random(42);
  const fs::path logs = root / "logs";
  fs::create_directories(logs / "crash");
  fs::create_directories(root / "home" / "Downloads");
  fs::create_directories(root / "config");
  // Megabytes to bytes: 200 becomes 209,715,200.
  const std::uint64_t total = total_mb << 20;
  // Three quarters in four large logs, the rest in 2000 small files.
  for (int i = 0; i < 4; ++i) {
    // Each large log gets 3/16 of the total, so four of them make 3/4; at 200 MB that is
    // 39,321,600 bytes each.
    write_log(logs / fmt::format("large-{}.log", i), total * 3 / 16, random);
  }
  const int small = 2000;
  for (int i = 0; i < small; ++i) {
    // The remaining quarter is split by integer division: at 200 MB, 52,428,800 / 2000 gives
    // 26,214 bytes per file.
    write_log(logs / fmt::format("small-{:04}.jsonl", i), total / 4 / small, random);
  }
}

// The time includes the fork and the exec. The child changes to `cwd` so that relative arguments
// such as "logs" resolve under the root; it exits 126 when that fails and 127 when the program
// cannot be started, and both show up as a failed run.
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
  // wait4 returns the resource usage of this child alone, which is where the peak resident size
  // comes from.
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  run.system = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A missing archive is printed as 0.0 MiB instead of throwing.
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
  // The baseline is read just before the bundle is written and the high-water mark just after it;
  // their difference is the growth recorded for the bundle.
  const long baseline = status_kib("VmRSS");
  const auto path = velmar::diagnostics::write_diagnostics_bundle();
  const long peak = status_kib("VmHWM");
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().c_str());
    return 1;
  }
  // Each run replaces the previous bundle.zip, so the size printed at the end is that of the last
  // run.
  fs::rename(*path, root / "bundle.zip");
  // The event line of the export: gone, so that every run packs the same files.
  fs::remove(root / "logs" / "shell-events.jsonl");
  // The growth goes back through a file because the parent only sees this process's exit status.
  std::ofstream(root / "growth-kib") << peak - baseline;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: main starts this same executable with --run-bundle, so each bundle runs in a fresh
  // process.
  if (argc == 3 && std::strcmp(argv[1], "--run-bundle") == 0) return run_bundle(argv[2]);
  std::uint64_t mb = 200;
  bool keep = false;
  int runs = 10;
  // Unknown arguments are ignored; --runs is raised to at least 1, and a non-numeric --mb becomes
  // 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
      mb = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }

  // The pid in the name keeps concurrent benchmarks apart; remove_all clears any leftover from an
  // earlier process that had the same pid.
  const fs::path root = fs::temp_directory_path() / fmt::format("velmar-bundle-bench-{}", getpid());
  fs::remove_all(root);
  std::printf("generating about %llu MB of logs in %s\n", static_cast<unsigned long long>(mb),
              root.c_str());
  generate(root, mb);
  std::uintmax_t input = 0, largest = 0;
  std::size_t files = 0;
  // Only the top level of logs is counted, so the crash subdirectory is not listed here.
  for (const auto& entry : fs::directory_iterator(root / "logs")) {
    if (!entry.is_regular_file()) continue;
    input += entry.file_size();
    largest = std::max(largest, entry.file_size());
    ++files;
  }

  // The path of this executable, used to start it again in child mode.
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::printf("input: %.1f MiB in %zu files, the largest %.1f MiB; %d runs per side\n",
              input / 1048576.0, files, largest / 1048576.0, runs);
  std::vector<double> zip_s, bundle_s, ratios, zip_user, zip_sys, bundle_user, bundle_sys;
  std::vector<double> zip_peak, bundle_growth, bundle_peak;
  for (int i = 0; i < runs; ++i) {
    Run zip, bundle;
    const auto run_zip = [&] {
      // Deleted before each run so that zip builds a new archive instead of updating the one from
      // the previous run.
      fs::remove(root / "ref.zip");
      zip = measure({"zip", "-6", "-r", "-q", (root / "ref.zip").string(), "logs"}, root);
    };
    const auto run_bundle_side = [&] {
      bundle = measure({self, "--run-bundle", root.string()}, root);
    };
    if (i % 2 == 0) {
      run_zip();
      run_bundle_side();
    } else {
      run_bundle_side();
      run_zip();
    }
    // A failed run ends the benchmark, with the same cleanup as a normal finish unless --keep is
    // given.
    if (zip.status != 0 || bundle.status != 0) {
      std::fprintf(stderr, "a run failed: zip %d, bundle %d\n", zip.status, bundle.status);
      if (!keep) fs::remove_all(root);
      return 1;
    }
    long growth = 0;
    // If the file cannot be read, the growth stays 0.
    std::ifstream(root / "growth-kib") >> growth;
    std::printf("run %2d (%s first): zip %.2f s, bundle %.2f s, ratio %.3f\n", i + 1,
                i % 2 == 0 ? "zip" : "bundle", zip.seconds, bundle.seconds,
                bundle.seconds / zip.seconds);
    zip_s.push_back(zip.seconds);
    bundle_s.push_back(bundle.seconds);
    ratios.push_back(bundle.seconds / zip.seconds);
    zip_user.push_back(zip.user);
    zip_sys.push_back(zip.system);
    bundle_user.push_back(bundle.user);
    bundle_sys.push_back(bundle.system);
    // ru_maxrss is in KiB on Linux; dividing by 1024 gives MiB.
    zip_peak.push_back(zip.peak_kib / 1024.0);
    bundle_peak.push_back(bundle.peak_kib / 1024.0);
    bundle_growth.push_back(growth / 1024.0);
  }

  std::printf("%-12s %10s %8s %8s %14s %14s\n", "median", "time (s)", "user", "system",
              "peak RSS (MiB)", "archive (MiB)");
  std::printf("%-12s %10.2f %8.2f %8.2f %14.1f %14.1f\n", "zip -6 -r", median(zip_s),
              median(zip_user), median(zip_sys), median(zip_peak),
              size_of(root / "ref.zip") / 1048576.0);
  std::printf("%-12s %10.2f %8.2f %8.2f %14.1f %14.1f\n", "bundle", median(bundle_s),
              median(bundle_user), median(bundle_sys), median(bundle_peak),
              size_of(root / "bundle.zip") / 1048576.0);
  // The ratio of the medians is printed next to the smallest and largest ratio of a single pair,
  // which shows how much pairs varied.
  std::printf("ratio bundle/zip (medians): time %.3f (per pair min %.3f, max %.3f)\n",
              median(bundle_s) / median(zip_s), std::ranges::min(ratios), std::ranges::max(ratios));
  std::printf("bundle memory above its own baseline: median %.2f MiB (min %.2f, max %.2f)\n",
              median(bundle_growth), std::ranges::min(bundle_growth),
              std::ranges::max(bundle_growth));
  if (keep) {
    std::printf("kept %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return 0;
}
