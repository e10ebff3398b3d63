/*
 * Checks the process arguments for --automation and, when automation is set up, allows it on the
 * web context. For each session that starts, it names the application after the product and
 * answers the session's requests for a view through the main_view callback. Both handlers are kept
 * in signals_, so release() disconnecting them stops new sessions and view requests.
 */
#include "platform/webkitgtk/automation.h"

#include <algorithm>
#include <string>

#include "app_config/identity.h"
#include "platform/app.h"
#include "platform/glib/holders.h"

namespace velmar::platform::webkitgtk {
namespace {
using ApplicationInfoPtr = glib::GlibPtr<WebKitApplicationInfo, webkit_application_info_unref>;
}  // namespace

bool automation_requested() {
  const auto& args = process_arguments();
  return std::find(args.begin(), args.end(), "--automation") != args.end();
}

Automation::Automation(WebKitWebContext* web_context, std::function<WebKitWebView*()> main_view)
    : main_view_(std::move(main_view)) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  signals_.connect(
      web_context, "automation-started",
      [this](WebKitWebContext*, WebKitAutomationSession* session) {
        const ApplicationInfoPtr info(webkit_application_info_new());
        // The std::string gives the product name the terminating NUL that the C call needs.
        webkit_application_info_set_name(info.get(), std::string(app_config::kProductName).c_str());
        webkit_automation_session_set_application_info(session, info.get());
        signals_.connect(
            session, "create-web-view",
            [this](WebKitAutomationSession*) -> WebKitWebView* { return main_view_(); });
      });
}

}  // namespace velmar::platform::webkitgtk
