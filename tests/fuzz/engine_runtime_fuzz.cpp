// engine-runtime.json as a previous run, or anyone able to write the
// application-data folder, left it.
#include "engine/engine_paths.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  const auto runtime = engine::read_engine_runtime(fuzz::as_text(data, size));
  if (runtime) {
    const auto again = engine::read_engine_runtime(engine::engine_runtime_text(*runtime));
    fuzz::check(again.has_value() && *again == *runtime, "a written record reads back the same");
  }
  return 0;
}
