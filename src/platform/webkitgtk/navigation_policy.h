// The navigation policy of the app's windows: a window only ever shows the
// app's own pages, and never opens a new window. Main thread (WebKit's
// "decide-policy").
#pragma once

#include <webkit2/webkit2.h>

namespace velmar::platform::webkitgtk {

// Decides a navigation or new-window request (TRUE: decided here); other
// decisions are left to WebKit (FALSE).
gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

}  // namespace velmar::platform::webkitgtk
