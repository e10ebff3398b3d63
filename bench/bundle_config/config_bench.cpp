// The diagnostics bundle's handling of a large config.json against a plain
// parse of the same text, both measured in this run. The configuration is
// generated: long arrays of objects and of numbers, as a backend that keeps
// history in its settings writes them. Each side alternates with the plain
// parse (which goes first too); prints the ratio of the medians with the
// min/max of the per-run ratios.
//
//   velmar_bench_bundle_config [--mb N] [--runs N]   (default 20, 5)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "alternating.h"
#include "diagnostics/redaction.h"

namespace {

using nlohmann::json;

std::string generate(std::size_t bytes) {
  std::string text = R"({"llm":{"api_key":"k","model":"m"},"mcp_servers":[)";
  text += R"({"name":"s","args":["--x"],"env":{"A":"1"},"url":"https://h/p?k=v"}],"history":[)";
  for (std::size_t i = 0; text.size() < bytes / 2; ++i) {
    text += fmt::format(R"({}{{"id":{},"title":"meeting {}","tags":["a","b"],"ok":true}})",
                        i ? "," : "", i, i);
  }
  text += R"(],"samples":[)";
  for (std::size_t i = 0; text.size() < bytes; ++i) text += fmt::format("{}{}", i ? "," : "", i);
  text += "]}";
  return text;
}

template <typename F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 20;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  const std::string text = generate(mb << 20);
  std::size_t sink = 0;
  const auto plain = [&] { return seconds([&] { sink += json::parse(text).size(); }); };
  const auto parse = velmar::bench::alternate(
      runs,
      [&] {
        return seconds([&] {
          auto doc = velmar::diagnostics::parse_config_text(text);
          if (!doc) std::abort();
          sink += doc->size();
        });
      },
      plain);
  const auto whole = velmar::bench::alternate(
      runs,
      [&] {
        return seconds([&] {
          auto doc = velmar::diagnostics::parse_config_text(text);
          if (!doc) std::abort();
          sink += velmar::diagnostics::redact_config(std::move(*doc)).dump().size();
        });
      },
      plain);
  std::printf("config.json of %.1f MiB, %d runs of each pair, sides alternating\n",
              text.size() / 1048576.0, runs);
  for (const auto& [name, pair] : {std::pair{"bundle parse (depth check + parse)", &parse},
                                   std::pair{"bundle entry (parse, redact, dump)", &whole}}) {
    std::printf(
        "%-34s median %.3f s against a plain parse's %.3f s: ratio %.2fx "
        "(per run min %.2fx, max %.2fx)\n",
        name, pair->side_median(), pair->reference_median(), pair->ratio(), pair->min_ratio(),
        pair->max_ratio());
  }
  return sink == 0 ? 1 : 0;
}
