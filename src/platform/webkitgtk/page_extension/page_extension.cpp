// Loaded by WebKit into the page's process: large command answers arrive here
// from the shell as a sealed memory file and become the page's value in one
// step, without the 8 KiB pieces a scheme stream is read in or a JSON parse
// of the whole text. The page's bridge script takes each value once, by the
// random id its reply names. Main thread of the page's process only.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "platform/glib/holders.h"
#include "platform/webkitgtk/held_answer_protocol.h"

namespace velmar::platform::webkitgtk {
namespace {

using glib::GObjectPtr;

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Values made but not yet taken, by id, for the page loaded in the main frame.
// A new document starts with none; one not taken in time is dropped.
std::map<std::string, GObjectPtr<JSCValue>, std::less<>>& held() {
  static auto* values = new std::map<std::string, GObjectPtr<JSCValue>, std::less<>>();
  return *values;
}

// The memory file's bytes as UTF-8 text (the shell sends well-formed text
// only), or nothing when it is not one the shell sealed.
GObjectPtr<JSCValue> text_of(JSCContext* js, int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat status {};
  if (seals < 0 || (seals & kSeals) != kSeals || fstat(fd, &status) != 0) return {};
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js, ""));
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return {};
  // The string is a copy; the mapping goes with the bytes' last reference.
  struct Mapping {
    void* address;
    std::size_t size;
  };
  auto* mapping = new Mapping{mapped, size};
  const glib::GBytesPtr bytes(g_bytes_new_with_free_func(mapped, size, [](gpointer data) {
    auto* m = static_cast<Mapping*>(data);
    munmap(m->address, m->size);
    delete m;
  }, mapping));
  return GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(js, bytes.get()));
}

// Makes the answer named in `message` and keeps it for the page; the reply
// says whether it is there to take.
void receive(WebKitWebPage* page, WebKitUserMessage* message) {
  const auto reply = [message](const char* outcome) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(outcome, nullptr));
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")) ||
      fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    reply(kHeldAnswerRefused);
    return;
  }
  const char* id = nullptr;
  const char* fields = nullptr;
  const char* key = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &id, &fields, &key);
  // A descriptor of our own (close-on-exec), closed when this ends.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) {
    reply(kHeldAnswerRefused);
    return;
  }
  JSCContext* js = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  const auto context = GObjectPtr<JSCContext>::adopt(js);
  auto text = text_of(js, fd);
  close(fd);
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(js, fields));
  if (!text || !value || !jsc_value_is_object(value.get())) {
    reply(kHeldAnswerRefused);
    return;
  }
  jsc_value_object_set_property(value.get(), key, text.get());
  held().insert_or_assign(id, std::move(value));
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kHeldAnswerLifetime.count()),
      [](gpointer data) -> gboolean {
        held().erase(static_cast<const char*>(data));
        return G_SOURCE_REMOVE;
      },
      g_strdup(id), g_free);
  reply(kHeldAnswerKept);
}

// The page's way to take a value: the bridge script keeps this function and
// removes it from the window before any of the page's own scripts run.
JSCValue* take(const char* id, gpointer) {
  const auto found = id != nullptr ? held().find(std::string_view(id)) : held().end();
  if (found == held().end()) return nullptr;
  JSCValue* value = found->second.release();
  held().erase(found);
  return value;
}

void window_cleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  held().clear();
  const auto js = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  const auto function = GObjectPtr<JSCValue>::adopt(
      jsc_value_new_function(js.get(), nullptr, G_CALLBACK(take), nullptr, nullptr,
                             JSC_TYPE_VALUE, 1, G_TYPE_STRING));
  const auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(js.get()));
  jsc_value_object_define_property_data(global.get(), kHeldAnswerTaker.data(),
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, function.get());
}

}  // namespace
}  // namespace velmar::platform::webkitgtk

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace velmar::platform::webkitgtk;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_cleared), nullptr);
  g_signal_connect(extension, "page-created",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received",
                                      G_CALLBACK(+[](WebKitWebPage* p, WebKitUserMessage* m,
                                                     gpointer) -> gboolean {
                                        const char* name = webkit_user_message_get_name(m);
                                        if (name == nullptr ||
                                            std::string_view(name) != kHeldAnswerMessage)
                                          return FALSE;
                                        receive(p, m);
                                        return TRUE;
                                      }),
                                      nullptr);
                   }),
                   nullptr);
}
