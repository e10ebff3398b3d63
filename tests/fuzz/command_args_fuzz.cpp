// The page's command arguments: any JSON text, taken by key the way the
// commands take them.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  const auto args = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
  // Input that is not JSON is skipped; parse was told not to throw, so it yields a discarded value
  // instead.
  if (args.is_discarded()) return 0;
  const commands::Args taken("fuzz_command", args);
  // The empty key joins the command keys; for each one a getter that refuses must give a non-empty
  // reason, while required_bool is only run to catch crashes.
  for (const char* key : {"path", "method", "body", "lines", "confirm", ""}) {
    const auto text = taken.required_string(key);
    fuzz::check(text.has_value() || !text.error().empty(), "a refusal says why");
    const auto optional = taken.optional_string(key);
    fuzz::check(optional.has_value() || !optional.error().empty(), "a refusal says why");
    (void)taken.required_bool(key);
    const auto count = taken.optional_count(key);
    fuzz::check(count.has_value() || !count.error().empty(), "a refusal says why");
  }
  return 0;
}
