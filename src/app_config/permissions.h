// What the page of the window "main" may call among the platform's plugin
// operations: the resolved grant list, built once with the application context.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::app_config {

// Where the calling page came from: the embedded assets, or anywhere else.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;    // shell-style wildcard patterns over window labels
  std::vector<std::string> webviews;   // likewise over webview labels
  std::optional<std::uint64_t> scope;  // number of a command scope
};

// Allow and deny lists; for the opener each value is {"url": pattern}.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantList {
  bool app_permissions = false;  // the shell's own commands carry no permissions
  std::map<std::string, std::vector<Grant>> allowed;  // operation key -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // plugin kind name -> scope
};

// "plugin:KIND|OPERATION".
std::string operation_key(std::string_view kind, std::string_view operation);

// The operation name of the platform's own version query in the `app` kind.
inline constexpr std::string_view kFrameworkVersionOperation = "framework_version";

// The grant list of the window "main".
GrantList build_grant_list();

}  // namespace velmar::app_config
