#include "platform/plugins/opener.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/glib/holders.h"
#include "platform/os/program_search.h"

namespace velmar::platform::opener {
namespace {

using glib::GErrorPtr;
using glib::GFreePtr;
using glib::GObjectPtr;
using glib::OutPtr;

// Where the handler starts, worked out before the fork; the setup runs in the
// forked child and may only make async-signal-safe calls.
void enter_working_dir(gpointer dir) {
  (void)::chdir(static_cast<const char*>(dir));
}

// Opens `uri` with its default handler, as GIO's own launch does, except that
// the handler starts as the shell's children do: with the clean search path
// (the shell's own PATH, made so at start-up) and in the user's home folder
// rather than the shell's working folder, unless its desktop entry names one.
std::expected<void, std::string> launch_uri(const char* uri) {
  GErrorPtr error;
  const auto file = GObjectPtr<GFile>::adopt(g_file_new_for_uri(uri));
  const auto handler =
      GObjectPtr<GAppInfo>::adopt(g_file_query_default_handler(file.get(), nullptr, OutPtr(error)));
  if (!handler) return std::unexpected(error ? error->message : "unknown error");
  const auto context = GObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
  const std::string path = os::clean_search_path();
  g_app_launch_context_setenv(context.get(), "PATH", path.c_str());
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  bool launched = false;
  if (G_IS_DESKTOP_APP_INFO(handler.get())) {
    auto* desktop = G_DESKTOP_APP_INFO(handler.get());
    const GFreePtr own_dir(g_desktop_app_info_get_string(desktop, "Path"));
    const std::string dir = os::child_working_dir().native();
    launched = g_desktop_app_info_launch_uris_as_manager(
        desktop, &uris, context.get(), G_SPAWN_SEARCH_PATH, own_dir ? nullptr : enter_working_dir,
        const_cast<char*>(dir.c_str()), nullptr, nullptr, OutPtr(error));
  } else {
    launched = g_app_info_launch_uris(handler.get(), &uris, context.get(), OutPtr(error));
  }
  if (!launched) return std::unexpected(error ? error->message : "unknown error");
  return {};
}

GFreePtr uri_of(const std::filesystem::path& path) {
  const auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  return GFreePtr(g_file_get_uri(file.get()));
}

// The freedesktop file-manager interface selects the item in its folder.
bool show_items_over_dbus(const char* uri) {
  GErrorPtr error;
  const auto bus = GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, OutPtr(error)));
  if (!bus) return false;
  const char* uris[] = {uri, nullptr};
  const glib::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, OutPtr(error)));
  return reply != nullptr;
}

}  // namespace

std::string mail_url_without_attachments(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  if (url.size() < kScheme.size() || text::ascii_lower(url.substr(0, kScheme.size())) != kScheme) {
    return std::string(url);
  }
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query));
  char separator = '?';
  for (const auto& param : text::query_params(url.substr(query + 1))) {
    const std::string name = text::ascii_lower(text::percent_decode(param.name));
    if (!param.whole.empty() && name != "attach" && name != "attachment") {
      out += separator;
      out += param.whole;
      separator = '&';
    }
  }
  return out;
}

std::expected<void, std::string> open_url(std::string_view url) {
  return launch_uri(mail_url_without_attachments(url).c_str());
}

std::optional<std::string> reveal_refusal(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return "the path holds a NUL character";
  if (path.empty()) return "the path is empty";
  return std::nullopt;
}

std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& given) {
  if (auto refused = reveal_refusal(given)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  // A relative path (a relative VELMAR_LOG_DIR) names what it names from the
  // working directory; the file manager is another process and gets it whole.
  const std::filesystem::path path = std::filesystem::absolute(given, ec).lexically_normal();
  if (ec) return std::unexpected(fmt::format("cannot make the path absolute: {}", ec.message()));
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(fmt::format("path does not exist: {}", path.string()));
  }
  if (show_items_over_dbus(uri_of(path).get())) return {};

  // Launching the default handler of anything but a folder would run or open
  // the item itself.
  const auto parent = path.parent_path();
  if (!std::filesystem::is_directory(parent, ec)) {
    return std::unexpected(fmt::format("not a folder: {}", parent.string()));
  }
  return launch_uri(uri_of(parent).get());
}

}  // namespace velmar::platform::opener
