// The updater plugin: the page's "check" and "download_and_install"
// operations, run off the main thread, with the update that the check found
// kept here between the two.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_config/config.h"
#include "common/blocking_pool.h"
#include "platform/os/env.h"
#include "platform/plugins/plugins.h"
#include "platform/plugins/updater.h"

namespace velmar::platform::plugins {
namespace {

// Builds the pool's refusal handler: when BlockingPool does not run the task, the page's call is
// rejected with the pool's reason.
BlockingPool::Refusal reject_with(const InvokeResponder& responder) {
  return [responder](const std::string& reason) { responder.reject(reason); };
}

constexpr std::string_view kKind = "updater";

// The page never names what to download: `check` keeps the update that the
// compiled-in endpoint described, and only that one is installed.
class UpdaterPlugin final : public Plugin {
 public:
  void setup(PluginSetup& setup) override {
    const auto& context = setup.context();
    // Without an updater entry the endpoint and key stay empty. fetch then refuses the empty
    // endpoint as not HTTPS, and parse_public_key refuses the empty key at install.
    const auto config = context.config.plugins.find("updater");
    if (config != context.config.plugins.end()) {
      const auto& endpoints = config->second.value("endpoints", nlohmann::json::array());
      // Only the first endpoint is used, and only when it is a string.
      if (!endpoints.empty() && endpoints[0].is_string()) {
        settings_.endpoint = endpoints[0].get<std::string>();
      }
      settings_.public_key = config->second.value("pubkey", std::string());
    }
    settings_.current_version = context.package.version.to_string();
    settings_.target = std::string(updater::platform_target());
    // The running executable is the file that an install replaces.
    settings_.install = os::executable_path();
    auto* app = &setup.app();

    setup.operation(kKind, "check",
                    [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
                      // Both operations return at once; the work runs on the shared blocking pool
                      // and answers through the responder.
                      BlockingPool::shared().spawn([this, responder] { run_check(responder); },
                                                   reject_with(responder));
                    });
    setup.operation(
        kKind, "download_and_install",
        [this, app](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
          auto channel = channel_arg(args, "plugin:updater|download_and_install");
          if (!channel) {
            responder.reject(channel.error());
            return;
          }
          BlockingPool::shared().spawn(
              [this, app, channel = *channel, responder] { run_install(*app, channel, responder); },
              reject_with(responder));
        });
  }

  // A quit (the tray, or a quit signal) ends the process while a download
  // may still be written: it would stay beside the executable.
  void on_exit(int) override { settings_.temporaries->abandon(); }

 private:
  void run_check(const InvokeResponder& responder) {
    auto found = updater::check(settings_);
    if (!found) {
      responder.reject(found.error());
      return;
    }
    std::lock_guard lock(mutex_);
    pending_ = *found;
    // Each check replaces pending_, so a check that finds nothing also forgets an update found
    // earlier.
    if (!pending_) {
      responder.resolve("null");
      return;
    }
    nlohmann::ordered_json answer{{"version", pending_->version},
                                  {"body", pending_->body},
                                  {"date", pending_->date ? nlohmann::ordered_json(*pending_->date)
                                                          : nlohmann::ordered_json(nullptr)}};
    // ordered_json keeps the keys in this order. The replace handler turns invalid UTF-8 in the
    // notes into replacement characters instead of throwing.
    responder.resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void run_install(AppHandle& app, const std::string& channel, const InvokeResponder& responder) {
    std::optional<updater::Update> update;
    {
      std::lock_guard lock(mutex_);
      // Only one install runs at a time; a second call fails at once instead of waiting for the
      // first.
      if (installing_) {
        responder.reject("an update is already being installed");
        return;
      }
      update = pending_;
      // Set only when there is something to install, so a call with nothing pending leaves it
      // false.
      installing_ = update.has_value();
    }
    if (!update) {
      responder.reject("no update is pending: check for updates first");
      return;
    }
    // Runs outside the lock on a copy of the update, so a check may replace pending_ meanwhile
    // without affecting this install.
    auto installed = updater::download_and_install(
        settings_, *update, [&](std::string_view event, const nlohmann::json& data) {
          app.emit(channel, nlohmann::json{{"event", std::string(event)}, {"data", data}});
        });
    {
      std::lock_guard lock(mutex_);
      installing_ = false;
      // Only success clears pending_; after a failure the same update can be installed again
      // without a new check.
      if (installed) pending_.reset();
    }
    if (installed) {
      responder.resolve("null");
    } else {
      responder.reject(installed.error());
    }
  }

  updater::Settings settings_;
  std::mutex mutex_;
  // Guarded by mutex_ together with installing_, because checks and installs run on pool threads.
  std::optional<updater::Update> pending_;
  bool installing_ = false;
};

}  // namespace

std::shared_ptr<Plugin> updater() {
  return std::make_shared<UpdaterPlugin>();
}

}  // namespace velmar::platform::plugins
