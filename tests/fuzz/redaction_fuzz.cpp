// The configuration as the bundle redacts it, and any text inside it: a
// redacted copy is redacted already, so a second pass changes nothing.
#include <nlohmann/json.hpp>

#include "diagnostics/redaction.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  using nlohmann::json;
  const auto text = fuzz::as_text(data, size);
  const auto dump = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // As one text value, under a plain name and in a list.
  const json as_text = {{"note", std::string(text)}, {"run", {std::string(text), "x"}}};
  const json once = diagnostics::redact_config(as_text);
  fuzz::check(dump(diagnostics::redact_config(once)) == dump(once), "text redaction settles");
  fuzz::check(once.size() == 2 && once["run"].size() == 2, "the shape stays");
  // As a whole configuration.
  if (auto config = diagnostics::parse_config_text(text)) {
    const json redacted = diagnostics::redact_config(*config);
    fuzz::check(dump(diagnostics::redact_config(redacted)) == dump(redacted),
                "configuration redaction settles");
    fuzz::check(redacted.type() == config->type(), "the top level keeps its type");
  }
  return 0;
}
