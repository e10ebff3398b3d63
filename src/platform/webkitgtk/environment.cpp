// The shell's own environment, put right before any thread or library reads
// it: what children and WebKit inherit starts from here.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/os/env.h"
#include "platform/os/program_search.h"
#include "platform/webkitgtk/automation.h"

extern char** environ;

namespace velmar::platform {
namespace {

// WebKit opens its inspector to whoever connects on the address these name
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER, ...): any local
// user could then run script in the page and ask it for the backend's token.
constexpr std::string_view kInspectorPrefix = "WEBKIT_INSPECTOR_";
// How a WebDriver hands the shell its address; kept only when the shell was
// started to be driven (--automation).
constexpr std::string_view kAutomationServer = "WEBKIT_INSPECTOR_SERVER";

}  // namespace

void prepare_process_environment() {
  os::start_shell_with_clean_search_path();
  const bool driven = webkitgtk::automation_requested();
  std::vector<std::string> dropped;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!name.starts_with(kInspectorPrefix)) continue;
    if (driven && name == kAutomationServer) continue;
    dropped.emplace_back(name);
  }
  for (const auto& name : dropped) os::unset_env(name);
}

}  // namespace velmar::platform
