// The backend's runtime file, as the backend (or anyone able to write the
// application-data folder) left it.
#include "backend/runtime_info.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  const auto info = backend::parse_runtime_info(fuzz::as_text(data, size));
  if (info) {
    // What the page receives is always valid JSON that reads back the same.
    const std::string text = backend::to_json(*info).dump();
    const auto again = backend::parse_runtime_info(text);
    fuzz::check(again.has_value(), "a record's own JSON is accepted");
    fuzz::check(again->host == info->host && again->port == info->port &&
                    again->token == info->token && again->pid == info->pid,
                "a record's own JSON reads back the same");
  }
  return 0;
}
