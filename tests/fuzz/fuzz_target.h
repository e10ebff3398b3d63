// The one entry point every fuzz target defines. Built with clang's libFuzzer
// it is driven by the fuzzer; otherwise replay_main.cpp feeds it each file of
// the target's seed corpus, so the corpus stays a regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmar::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of a parser: the fuzzer reports the input that led here.
[[noreturn]] void fail(std::string_view what);

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

}  // namespace velmar::fuzz
