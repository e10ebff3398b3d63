// Loaded by WebKit into the page's process: a large command answer arrives
// here from the shell in pieces, each a sealed memory file, while the shell
// still reads the rest. Each piece is answered at once (the shell then lets
// go of its copy and reads on), and kept as its file, unmapped, until the
// end: only then does each become a string of the page, and its file goes,
// so no string of a half-come answer lives in the page's heap. The end joins them (a joined string
// copies nothing until it is used) and keeps the value for the page's bridge script, which takes it
// once by the random id its reply names. No 8 KiB scheme-stream messages, no JSON parse of the
// whole text. Main thread of the page's process only.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/glib/holders.h"
#include "platform/webkitgtk/held_answer_protocol.h"

namespace velmar::platform::webkitgtk {
namespace {

using glib::GObjectPtr;
using ValuePtr = GObjectPtr<JSCValue>;

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Joins the pieces with the engine's own concatenation.
constexpr const char* kJoin =
    "(function (parts) { var text = ''; for (var i = 0; i < parts.length; i++) text += parts[i];"
    " return text; })";

// A descriptor of this process's own, closed with its holder.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Coming {
  std::vector<File> pieces;
  bool broken = false;  // a piece was missed or refused
};

// One page: the script context of its main frame's document, the answers on
// their way and the values made but not yet taken. A new document starts
// with none.
struct Page {
  GObjectPtr<JSCContext> js;
  ValuePtr join;
  std::map<std::string, Coming, std::less<>> coming;
  std::map<std::string, ValuePtr, std::less<>> held;
};

std::map<std::uint64_t, Page>& pages() {
  static auto* all = new std::map<std::uint64_t, Page>();
  return *all;
}

Page* page_of(WebKitWebPage* web_page) {
  const auto found = pages().find(webkit_web_page_get_id(web_page));
  return found == pages().end() || !found->second.js ? nullptr : &found->second;
}

// The size of a memory file the shell sealed, or nothing for any other file.
std::optional<std::size_t> sealed_size(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat status {};
  if (seals < 0 || (seals & kSeals) != kSeals || fstat(fd, &status) != 0) return std::nullopt;
  return static_cast<std::size_t>(status.st_size);
}

// The memory file's bytes as a string (the shell sends well-formed UTF-8
// only), or nothing when it is not a file the shell sealed.
ValuePtr text_of(JSCContext* js, int fd) {
  const auto sealed = sealed_size(fd);
  if (!sealed) return {};
  const std::size_t size = *sealed;
  if (size == 0) return ValuePtr::adopt(jsc_value_new_string(js, ""));
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return {};
  // The string is a copy: the mapping goes when the call returns.
  auto value = ValuePtr::adopt(
      jsc_value_new_string_from_bytes(js, glib::GBytesPtr(g_bytes_new_static(mapped, size)).get()));
  munmap(mapped, size);
  return value;
}

// Keeps the piece's file: true when it is the next piece and a file the
// shell sealed.
bool piece(Page& page, GVariant* parameters, GUnixFDList* fds) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) return false;
  const char* id = nullptr;
  guint32 index = 0;
  g_variant_get(parameters, "(&su)", &id, &index);
  Coming& coming = page.coming[id];
  // The descriptor is this process's own (close-on-exec).
  File file(fds != nullptr && g_unix_fd_list_get_length(fds) == 1
                ? g_unix_fd_list_get(fds, 0, nullptr)
                : -1);
  if (coming.broken || file.get() < 0 || !sealed_size(file.get()) ||
      index != coming.pieces.size()) {
    coming.broken = true;
    coming.pieces.clear();
    return false;
  }
  coming.pieces.push_back(std::move(file));
  return true;
}

// The value from the pieces, kept for the page: true when it is there to take.
bool end(Page& page, std::uint64_t page_id, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(suss)"))) return false;
  const char* id = nullptr;
  guint32 count = 0;
  const char* fields = nullptr;
  const char* key = nullptr;
  g_variant_get(parameters, "(&su&s&s)", &id, &count, &fields, &key);
  const auto found = page.coming.find(std::string_view(id));
  Coming coming;
  if (found != page.coming.end()) {
    coming = std::move(found->second);
    page.coming.erase(found);
  }
  if (coming.broken || coming.pieces.size() != count) return false;
  JSCContext* js = page.js.get();
  // Each file goes as soon as its string is made.
  std::vector<ValuePtr> strings;
  strings.reserve(coming.pieces.size());
  for (auto& file : coming.pieces) {
    strings.push_back(text_of(js, file.get()));
    File done = std::move(file);
    if (!strings.back()) return false;
  }
  coming.pieces.clear();
  const glib::GlibPtr<GPtrArray, g_ptr_array_unref> parts(g_ptr_array_new());
  for (const auto& part : strings) g_ptr_array_add(parts.get(), part.get());
  const auto array = ValuePtr::adopt(jsc_value_new_array_from_garray(js, parts.get()));
  const auto text = ValuePtr::adopt(
      jsc_value_function_call(page.join.get(), JSC_TYPE_VALUE, array.get(), G_TYPE_NONE));
  auto value = ValuePtr::adopt(jsc_value_new_from_json(js, fields));
  if (jsc_context_get_exception(js) != nullptr || !text || !jsc_value_is_string(text.get()) ||
      !value || !jsc_value_is_object(value.get())) {
    jsc_context_clear_exception(js);
    return false;
  }
  jsc_value_object_set_property(value.get(), key, text.get());
  page.held.insert_or_assign(id, std::move(value));
  struct Expiry {
    std::uint64_t page;
    std::string id;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kHeldAnswerLifetime.count()),
      [](gpointer data) -> gboolean {
        const auto* expiry = static_cast<Expiry*>(data);
        if (const auto found = pages().find(expiry->page); found != pages().end()) {
          found->second.held.erase(expiry->id);
        }
        return G_SOURCE_REMOVE;
      },
      new Expiry{page_id, id}, [](gpointer data) { delete static_cast<Expiry*>(data); });
  return true;
}

gboolean received(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer) {
  const char* name_text = webkit_user_message_get_name(message);
  const std::string_view name = name_text != nullptr ? name_text : "";
  if (name != kAnswerPieceMessage && name != kAnswerEndMessage && name != kAnswerDropMessage) {
    return FALSE;
  }
  Page* page = page_of(web_page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (name == kAnswerEndMessage || name == kAnswerPieceMessage) {
    bool kept = false;
    if (page != nullptr && parameters != nullptr) {
      kept = name == kAnswerEndMessage
                 ? end(*page, webkit_web_page_get_id(web_page), parameters)
                 : piece(*page, parameters, webkit_user_message_get_fd_list(message));
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new(kept ? kHeldAnswerKept : kHeldAnswerRefused, nullptr));
  } else if (page != nullptr && parameters != nullptr &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    page->coming.erase(std::string(id));
  }
  return TRUE;
}

// The page's way to take a value: the bridge script keeps this function and
// removes it from the window before any of the page's own scripts run.
JSCValue* take(const char* id, gpointer data) {
  const auto found = pages().find(*static_cast<std::uint64_t*>(data));
  if (id == nullptr || found == pages().end()) return nullptr;
  auto& held = found->second.held;
  const auto value = held.find(std::string_view(id));
  if (value == held.end()) return nullptr;
  JSCValue* taken = value->second.release();  // the caller owns what it is given
  held.erase(value);
  return taken;
}

void window_cleared(WebKitScriptWorld*, WebKitWebPage* web_page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const std::uint64_t id = webkit_web_page_get_id(web_page);
  Page& page = pages()[id] = Page{};
  page.js = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  JSCContext* js = page.js.get();
  page.join = ValuePtr::adopt(jsc_context_evaluate(js, kJoin, -1));
  const auto taker = ValuePtr::adopt(jsc_value_new_function(
      js, nullptr, G_CALLBACK(take), new std::uint64_t(id),
      [](gpointer data) { delete static_cast<std::uint64_t*>(data); }, JSC_TYPE_VALUE, 1,
      G_TYPE_STRING));
  const auto global = ValuePtr::adopt(jsc_context_get_global_object(js));
  jsc_value_object_define_property_data(global.get(), std::string(kHeldAnswerTaker).c_str(),
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, taker.get());
}

void page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
  g_signal_connect(web_page, "user-message-received", G_CALLBACK(received), nullptr);
  g_object_weak_ref(
      G_OBJECT(web_page),
      [](gpointer data, GObject*) {
        pages().erase(*static_cast<std::uint64_t*>(data));
        delete static_cast<std::uint64_t*>(data);
      },
      new std::uint64_t(webkit_web_page_get_id(web_page)));
}

}  // namespace
}  // namespace velmar::platform::webkitgtk

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace velmar::platform::webkitgtk;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
