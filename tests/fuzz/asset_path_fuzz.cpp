// The path of a request the page (or anything it loads) makes on the app's
// own scheme, still percent-encoded.
#include "fuzz_target.h"
#include "platform/asset_protocol.h"
#include "velmar_fuzz_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  static const app_config::AssetTable table(velmar::fuzz::fixture_asset_data());
  const auto answer =
      platform::answer_asset_request(table, "default-src 'self'", fuzz::as_text(data, size));
  // Every request is answered: the page's own files, or the entry document for
  // a deep link, or the server's failure; nothing from outside the table.
  fuzz::check(answer.status == 200 || answer.status == 500, "a known status");
  fuzz::check(answer.status != 200 || !answer.mime_type.empty(), "an answer says what it is");
  return 0;
}
