/*
 * Decides whether the page extension folder may be loaded and points the web context at it. It
 * also sends the extension the user messages that carry a large answer: numbered pieces, each with
 * a memory file descriptor; an end message with the piece count, the fields JSON and the key; and
 * a drop message. The shared send helper builds each message. When a done callback is given, it
 * moves the callback to the heap for the async reply and reports true only when the reply is named
 * kHeldAnswerKept.
 */
#include "platform/webkitgtk/held_answer.h"

#include <fmt/format.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <string_view>
#include <system_error>

#include "common/panic.h"
#include "platform/glib/holders.h"
#include "platform/os/trust.h"
#include "platform/webkitgtk/held_answer_protocol.h"
#include "platform/webkitgtk/run_loop.h"

namespace velmar::platform::webkitgtk {

std::expected<bool, std::string> page_extension_usable(const std::filesystem::path& folder) {
  // WebKit loads every library in the folder into the page's process.
  if (auto trusted = os::check_trusted_path(folder); !trusted) {
    // A missing folder is not an error; the result is false, and large answers then go over the
    // answer scheme.
    if (trusted.error().is_missing()) return false;
    return std::unexpected(trusted.error().text());
  }
  std::error_code error;
  // If the folder cannot be opened, the loop runs empty and error is set, which is reported after
  // the loop. An untrusted entry ends the check at the first one found.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (auto trusted = os::check_trusted_path(entry.path()); !trusted) {
      return std::unexpected(trusted.error().text());
    }
  }
  if (error) {
    return std::unexpected(fmt::format("{} cannot be read: {}", folder.string(), error.message()));
  }
  return true;
}

std::expected<bool, std::string> use_page_extension(WebKitWebContext* web_context,
                                                    const std::filesystem::path& folder) {
  auto usable = page_extension_usable(folder);
  // Only a true result sets the directory; false and errors are still returned for the caller to
  // report.
  if (usable && *usable)
    webkit_web_context_set_web_extensions_directory(web_context, folder.c_str());
  return usable;
}

namespace {

void send(WebKitWebView* view, std::string_view name, GVariant* parameters, GUnixFDList* fds,
          std::function<void(bool kept)> done) {
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(std::string(name).c_str(), parameters, fds);
  if (!done) {
    // With no done, the message is sent without a callback, so no reply is awaited; the drop
    // message uses this.
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_send_message_to_page(
      view, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::function<void(bool)>> finish(
            static_cast<std::function<void(bool)>*>(data));
        guard_callback([&] {
          const auto reply = glib::GObjectPtr<WebKitUserMessage>::adopt(
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result,
                                                          nullptr));
          // A failed send leaves no reply, so name stays null and done gets false.
          const char* name = reply ? webkit_user_message_get_name(reply.get()) : nullptr;
          (*finish)(name != nullptr && std::string_view(name) == kHeldAnswerKept);
        });
      },
      new std::function<void(bool)>(std::move(done)));
}

}  // namespace

void send_answer_piece(WebKitWebView* view, const std::string& id, unsigned index,
                       const os::UniqueFd& memory, std::function<void(bool kept)> done) {
  const auto fds = glib::GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
  // The list holds a duplicate (close-on-exec); the caller keeps its own.
  if (g_unix_fd_list_append(fds.get(), memory.get(), nullptr) < 0) {
    // If the descriptor cannot be added, done gets false at once and nothing is sent.
    done(false);
    return;
  }
  send(view, kAnswerPieceMessage, g_variant_new("(su)", id.c_str(), index), fds.get(),
       std::move(done));
}

void send_answer_end(WebKitWebView* view, const std::string& id, unsigned count,
                     const std::string& fields, const std::string& key,
                     std::function<void(bool kept)> done) {
  send(view, kAnswerEndMessage,
       g_variant_new("(suss)", id.c_str(), count, fields.c_str(), key.c_str()), nullptr,
       std::move(done));
}

void send_answer_drop(WebKitWebView* view, const std::string& id) {
  send(view, kAnswerDropMessage, g_variant_new("(s)", id.c_str()), nullptr, {});
}

}  // namespace velmar::platform::webkitgtk
