#include "platform/webkitgtk/message_box.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/os/termination.h"
#include "platform/webkitgtk/run_loop.h"

namespace velmar::platform::webkitgtk {

void show_message_box(std::string_view title, std::string_view text, MessageLevel level) {
  if (!gtk_ready()) {
    // No display: the text must still reach the person who started us.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    return;
  }
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, level == MessageLevel::Info ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
      GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // A quit asked while the box is up, or noted before it during start-up,
  // dismisses it: the caller then ends the process as after OK.
  guint quit_sources[3] = {};
  int next = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    quit_sources[next++] = g_unix_signal_add(
        signal,
        [](gpointer box) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
          return G_SOURCE_CONTINUE;
        },
        dialog);
  }
  os::replay_deferred_termination();
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint source : quit_sources) g_source_remove(source);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace velmar::platform::webkitgtk
