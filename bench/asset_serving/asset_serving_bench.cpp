// What answering a request for the largest embedded asset costs against the
// least any server of compressed assets must do: one Brotli decode of the same
// stream, in one call, into a buffer that is already there. The two sides
// alternate (which goes first too) over several runs; prints the medians, the
// ratio of the medians and the min/max of the per-run ratios.
//
//   velmar_bench_asset_serving [runs] [requests-per-run]
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using Clock = std::chrono::steady_clock;
using velmar::app_config::AssetTable;
using velmar::app_config::EmbeddedAsset;

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost ws://localhost:1420";

const AssetTable& table() {
  static const AssetTable instance(bench_data());
  return instance;
}

const EmbeddedAsset* largest() {
  const EmbeddedAsset* best = nullptr;
  for (const auto& asset : table().list_assets()) {
    if (best == nullptr || asset.size > best->size) best = &asset;
  }
  return best;
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  const std::size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// Mean microseconds per call over `count` calls.
template <class F>
double per_call_us(int count, F&& call) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const int count = argc > 2 ? std::atoi(argv[2]) : 100;
  const EmbeddedAsset* asset = largest();
  if (asset == nullptr || asset->size == 0) fail("the table has no asset to serve");
  const std::string path(asset->path);
  std::printf("largest asset of the %s: %s, %zu bytes (%zu stored)\n", kTableName, path.c_str(),
              asset->size, asset->stored.size());

  // The floor's buffer is made and touched once, outside the timing.
  std::vector<std::uint8_t> ready(asset->size, 1);
  const auto serve = [&] {
    auto response = velmar::platform::answer_asset_request(table(), kPolicy, path);
    if (response.status != 200 || response.body.size() != asset->size) fail("wrong answer");
  };
  const auto floor = [&] {
    std::size_t size = ready.size();
    if (BrotliDecoderDecompress(asset->stored.size(), asset->stored.data(), &size, ready.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset->size) {
      fail("the one-shot decode failed");
    }
  };

  for (int i = 0; i < 10; ++i) serve(), floor();  // warm up
  std::vector<double> served, floors, ratios;
  for (int run = 0; run < runs; ++run) {
    double s = 0;
    double f = 0;
    if (run % 2 == 0) {
      s = per_call_us(count, serve);
      f = per_call_us(count, floor);
    } else {
      f = per_call_us(count, floor);
      s = per_call_us(count, serve);
    }
    served.push_back(s);
    floors.push_back(f);
    ratios.push_back(s / f);
  }
  const double serve_median = median(served);
  const double floor_median = median(floors);
  std::printf("%d runs x %d requests, sides alternating\n", runs, count);
  std::printf("median answer_asset_request: %.1f us (min %.1f, max %.1f)\n", serve_median,
              *std::ranges::min_element(served), *std::ranges::max_element(served));
  std::printf(
      "median one-shot BrotliDecoderDecompress into a ready buffer: %.1f us (min %.1f, max %.1f)\n",
      floor_median, *std::ranges::min_element(floors), *std::ranges::max_element(floors));
  std::printf("ratio serve/one-shot decode (medians): %.2fx; per run min %.2fx, max %.2fx\n",
              serve_median / floor_median, *std::ranges::min_element(ratios),
              *std::ranges::max_element(ratios));
  std::printf(
      "  (the decode itself is the Brotli library's; what is above 1.0x is the shell's: the "
      "answer's own buffer and its headers)\n");
  return 0;
}
