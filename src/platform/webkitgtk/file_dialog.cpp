/*
 * Builds a native GTK chooser for opening or saving one file, filtered by the given extensions,
 * and shows it modal without blocking the loop. The dialog and the done callback live in a heap
 * Pending from creation until the "response" signal. Its handler takes ownership, turns an
 * accepted answer into a path and calls done.
 */
#include "platform/webkitgtk/file_dialog.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/app.h"
#include "platform/glib/holders.h"

namespace velmar::platform::webkitgtk {

void show_file_dialog(FileDialogOptions options,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), nullptr,
      options.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, options.filter_name.c_str());
  for (const auto& ext : options.extensions) {
    // Each extension becomes one pattern, e.g. "png" gives "*.png"; an empty list adds no
    // patterns.
    gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);
  if (options.save) {
    // Only when saving does the dialog confirm overwriting an existing file and use the proposed
    // name.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.proposed_name)
      gtk_file_chooser_set_current_name(chooser, options.proposed_name->c_str());
  }

  // The dialog is ours from its creation until it answers; then it goes
  // with the answer's callback.
  struct Pending {
    glib::GObjectPtr<GtkFileChooserNative> dialog;
    std::function<void(std::optional<std::filesystem::path>)> done;
  };
  auto* pending =
      new Pending{glib::GObjectPtr<GtkFileChooserNative>::adopt(dialog), std::move(done)};
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        // Taking the Pending here frees it, with its dialog reference, when the handler returns.
        const std::unique_ptr<Pending> answered(static_cast<Pending*>(data));
        std::optional<std::filesystem::path> chosen;
        // Any response other than accept yields nothing, as does an accepted chooser that has no
        // local filename.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (const glib::GFreePtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) {
            chosen = std::filesystem::path(name.get());
          }
        }
        guard_callback([&] { answered->done(std::move(chosen)); });
      }),
      pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace velmar::platform::webkitgtk
