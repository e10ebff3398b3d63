// Lines of the engine's output: any bytes, in any case mapping.
#include "engine/engine_output.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  const auto level = engine::classify_engine_line(fuzz::as_text(data, size));
  fuzz::check(!level || *level == "error" || *level == "warn", "only the two levels");
  return 0;
}
