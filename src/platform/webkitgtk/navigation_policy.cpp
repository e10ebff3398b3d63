/*
 * Decides where a window may go. Only app addresses may be navigated to, and every new-window
 * request is ignored, even for an app address. Other kinds of policy decision are left to WebKit.
 */
#include "platform/webkitgtk/navigation_policy.h"

#include "platform/webkitgtk/asset_scheme.h"

namespace velmar::platform::webkitgtk {

gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision has already been used or ignored here, so WebKit applies no
  // default of its own.
  return TRUE;
}

}  // namespace velmar::platform::webkitgtk
