/*
 * Prints a fuzz target's broken promise to standard error, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

namespace velmar::fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace velmar::fuzz
