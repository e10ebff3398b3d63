// The diagnostics bundle's handling of a large config.json against a plain
// parse of the same text, both measured in this run. The configuration is
// generated: long arrays of objects and of numbers, as a backend that keeps
// history in its settings writes them.
//
//   velmar_bench_bundle_config [--mb N]   (default 20)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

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
double best_of(int runs, F&& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[++i], nullptr, 10);
  }
  const std::string text = generate(mb << 20);
  const int runs = 3;
  std::size_t sink = 0;
  const double plain = best_of(runs, [&] { sink += json::parse(text).size(); });
  const double parse = best_of(runs, [&] {
    auto doc = velmar::diagnostics::parse_config_text(text);
    if (!doc) std::abort();
    sink += doc->size();
  });
  const double whole = best_of(runs, [&] {
    auto doc = velmar::diagnostics::parse_config_text(text);
    if (!doc) std::abort();
    sink += velmar::diagnostics::redact_config(std::move(*doc)).dump().size();
  });
  std::printf("config.json of %.1f MiB, best of %d runs\n", text.size() / 1048576.0, runs);
  std::printf("%-34s %8.3f s\n", "plain parse (reference)", plain);
  std::printf("%-34s %8.3f s\n", "bundle parse (depth check + parse)", parse);
  std::printf("%-34s %8.3f s\n", "bundle entry (parse, redact, dump)", whole);
  std::printf("ratio bundle parse/plain parse: %.2f\n", parse / plain);
  std::printf("ratio bundle entry/plain parse: %.2f\n", whole / plain);
  return sink == 0 ? 1 : 0;
}
