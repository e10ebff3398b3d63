// How much dearer answering a request for the largest embedded asset is than
// copying its bytes: the cost of decompressing on every request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_config/asset_table.h"
#include "platform/asset_protocol.h"

#if VELMAR_BENCH_REAL_ASSETS
namespace {
const velmar::app_config::AssetData& bench_data() {
  return velmar::app_config::embedded_asset_data();
}
constexpr const char* kTableName = "embedded web UI";
}  // namespace
#else
#include "velmar_bench_fixture_assets.h"
namespace {
const velmar::app_config::AssetData& bench_data() {
  return velmar::bench::fixture_asset_data();
}
constexpr const char* kTableName = "test fixture";
}  // namespace
#endif

namespace {

using velmar::app_config::AssetTable;

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost ws://localhost:1420";

struct Largest {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

const AssetTable& table() {
  static const AssetTable instance(bench_data());
  return instance;
}

const Largest& largest() {
  static const Largest found = [] {
    Largest best;
    for (const auto& asset : table().list_assets()) {
      auto bytes = table().lookup_asset(asset.path);
      if (bytes && bytes->size() > best.bytes.size()) best = {std::string(asset.path), *bytes};
    }
    return best;
  }();
  return found;
}

void BM_ServeLargest(benchmark::State& state) {
  const Largest& asset = largest();
  for (auto _ : state) {
    auto response = velmar::platform::answer_asset_request(table(), kPolicy, asset.path);
    if (response.body.size() != asset.bytes.size()) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(response.body.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.bytes.size()));
}
BENCHMARK(BM_ServeLargest);

void BM_CopyLargest(benchmark::State& state) {
  const Largest& asset = largest();
  std::vector<std::uint8_t> target(asset.bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), asset.bytes.data(), asset.bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.bytes.size()));
}
BENCHMARK(BM_CopyLargest);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (largest().bytes.empty()) {
    std::fprintf(stderr, "the %s table has no asset to serve\n", kTableName);
    return 1;
  }
  std::printf("largest asset of the %s: %s, %zu bytes\n", kTableName, largest().path.c_str(),
              largest().bytes.size());

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto serve = reporter.times.find("BM_ServeLargest");
  const auto copy = reporter.times.find("BM_CopyLargest");
  if (serve == reporter.times.end() || copy == reporter.times.end() || copy->second <= 0) {
    std::fprintf(stderr, "both benchmarks must run to give a ratio\n");
    return 1;
  }
  std::printf("ratio serve/copy: %.1f\n", serve->second / copy->second);
  return 0;
}
