// Desktop notifications through libnotify, that is the freedesktop
// notification service on the session bus. Permission means that the service
// answers: there is nobody to ask, and nothing else decides.
#include <fmt/format.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "app_config/identity.h"
#include "common/blocking_pool.h"
#include "platform/glib/holders.h"
#include "platform/glib/icon_pixbuf.h"
#include "platform/os/env.h"
#include "platform/plugins/plugins.h"

namespace velmar::platform::plugins {
namespace {

constexpr std::string_view kKind = "notification";
constexpr std::string_view kNotify = "plugin:notification|notify";

// Gives the page the standard notification interface, backed by this plugin.
// The permission starts undecided and is asked for only when the page wants it.
constexpr std::string_view kPageScript = R"JS((function () {
  if (!window.__VELMAR__ || window.__VELMAR_NOTIFICATION__) return;
  Object.defineProperty(window, '__VELMAR_NOTIFICATION__', { value: true });
  var invoke = function (op, args) {
    return window.__VELMAR__.invoke('plugin:notification|' + op, args || {});
  };
  var permission = 'default';
  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Failed to construct 'Notification'");
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    if (permission === 'granted') {
      invoke('notify', { title: this.title, body: this.body }).catch(function () {});
    }
  }
  Object.defineProperty(Notification, 'permission', { get: function () { return permission; } });
  Notification.requestPermission = function (callback) {
    return invoke('request_permission').then(function (answer) {
      permission = answer === 'granted' ? 'granted' : 'denied';
      if (typeof callback === 'function') callback(permission);
      return permission;
    });
  };
  Notification.prototype.close = function () {};
  window.Notification = Notification;
})();)JS";

class NotificationPlugin final : public Plugin {
 public:
  std::string page_script() const override { return std::string(kPageScript); }

  void setup(PluginSetup& setup) override {
    icon_ = setup.context().default_window_icon;
    // Each call waits on the session bus: off the main thread, one at a time.
    setup.operation(
        kKind, "is_permission_granted",
        [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
          on_pool([this, responder] { responder.resolve(service_available() ? "true" : "false"); },
                  responder);
        });
    setup.operation(kKind, "request_permission",
                    [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
                      on_pool(
                          [this, responder] {
                            responder.resolve(service_available() ? "\"granted\"" : "\"denied\"");
                          },
                          responder);
                    });
    setup.operation(
        kKind, "notify", [this](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
          on_pool([this, args, responder] { answer(responder, notify(args)); }, responder);
        });
  }

 private:
  void on_pool(std::function<void()> work, InvokeResponder responder) {
    BlockingPool::shared().spawn(
        [this, work = std::move(work)] {
          std::lock_guard lock(mutex_);
          work();
        },
        [responder](const std::string& reason) { responder.reject(reason); });
  }

  // Without an address or the standard socket, GLib would try to launch a
  // bus of its own (and leave its daemon running after the shell): a
  // desktop without a session bus has no notification service either.
  static bool session_bus_known() {
    if (const auto address = os::env_raw("DBUS_SESSION_BUS_ADDRESS");
        address && !address->empty()) {
      return true;
    }
    const auto runtime = os::env_raw("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && !runtime->empty() &&
           std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", ec);
  }

  bool init() {
    if (!session_bus_known()) return false;
    if (!notify_is_initted()) notify_init(std::string(app_config::kProductName).c_str());
    return notify_is_initted();
  }

  // Asks the service for its identity; no answer means no service.
  bool service_available() {
    if (!init()) return false;
    glib::GFreePtr name, vendor, version, spec;
    return notify_get_server_info(glib::OutPtr(name), glib::OutPtr(vendor), glib::OutPtr(version),
                                  glib::OutPtr(spec)) != FALSE;
  }

  std::expected<nlohmann::json, std::string> notify(const nlohmann::json& args) {
    auto title = text_arg(args, "title", kNotify);
    if (!title) return std::unexpected(title.error());
    std::string body;
    if (const auto it = args.find("body"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) {
        return std::unexpected(
            fmt::format("invalid argument body of command {}: expected text", kNotify));
      }
      body = it->get<std::string>();
    }
    if (!init()) return std::unexpected("the desktop's notification service is not available");
    const auto note = glib::GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(title->c_str(), body.c_str(), nullptr));
    notify_notification_set_app_name(note.get(), std::string(app_config::kProductName).c_str());
    notify_notification_set_hint(
        note.get(), "desktop-entry",
        g_variant_new_string(std::string(app_config::kApplicationIdentifier).c_str()));
    if (const auto pixbuf = glib::pixbuf_over(icon_)) {
      notify_notification_set_image_from_pixbuf(note.get(), pixbuf.get());
    }
    glib::GErrorPtr error;
    if (!notify_notification_show(note.get(), glib::OutPtr(error))) {
      return std::unexpected(fmt::format("the notification could not be shown: {}",
                                         error ? error->message : "unknown error"));
    }
    return nullptr;
  }

  app_config::Image icon_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Plugin> notification() {
  return std::make_shared<NotificationPlugin>();
}

}  // namespace velmar::platform::plugins
