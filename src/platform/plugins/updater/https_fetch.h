// One GET over HTTPS for the updater, certificates and host names verified,
// and its redirect policy: hops are followed one at a time and only to HTTPS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plugins/updater/settings.h"

namespace velmar::platform::updater {

// True for an address that starts with "https://" (any case) and names more.
bool is_https(std::string_view url);

struct Fetch {
  // Receives the body of the final answer with the announced length (-1 when
  // none); a false return aborts the transfer.
  std::function<bool(std::string_view chunk, std::int64_t content_length)> sink;
  std::size_t limit = 0;
  // Without one, a transfer may be long but never stalled for a minute.
  std::optional<std::chrono::seconds> total_timeout;
};

struct FetchResult {
  long status = 0;
};

// GETs `url`, following up to five redirects to HTTPS addresses; the final
// answer's status, or the text that says why there is none.
std::expected<FetchResult, std::string> fetch(std::string url, const Settings& settings,
                                              const Fetch& fetch);

}  // namespace velmar::platform::updater
