// The permission check in front of every invocation from the page: plugin
// operations need a grant of the calling window; the shell's own commands
// need none but are answered only for the page served from the embedded assets.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_config/permissions.h"

namespace velmar::platform {

enum class AclVerdict {
  Allowed,       // run it
  Refused,       // answer `text`; the operation does not run
  NotSupported,  // granted, but this shell does not implement it: answer `text`
};

struct AclDecision {
  AclVerdict verdict = AclVerdict::Allowed;
  std::string text;  // the rejection text; empty when allowed
  bool allowed() const { return verdict == AclVerdict::Allowed; }
};

// Shell-style wildcard match of the whole `text`: `*` any run of characters
// ("/" included), `?` one character, `[...]` one of a set (`[!...]` none of it).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Decides one invocation. `key` is the invoked name ("plugin:KIND|OP" for a
// plugin operation), `args` its argument object.
AclDecision check_invoke(const app_config::GrantList& grants, std::string_view window_label,
                         bool local_page, std::string_view key, const nlohmann::json& args);

}  // namespace velmar::platform
