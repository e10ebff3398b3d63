// The page's commands: one table of names, argument keys and execution modes.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/app.h"

namespace velmar::commands {

// True when `request.command` is one of the shell's commands; it is then
// answered through `responder`, now or later. False leaves the answer to the bridge.
bool dispatch_app_command(platform::AppHandle& app, const platform::InvokeRequest& request,
                          platform::InvokeResponder responder);

// The page's backend requests accepted and not yet answered by the backend
// (the relay's own failures included). Any thread.
std::size_t backend_requests_in_flight();

}  // namespace velmar::commands
