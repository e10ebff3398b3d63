/*
 * Builds the operation map and page-script list in one pass. A PluginSetup collects the built-in
 * app version query first, then each plugin's operations in list order. Each plugin's non-empty
 * page script is gathered alongside.
 */
#include "platform/webkitgtk/plugin_registry.h"

namespace velmar::platform::webkitgtk {

PluginRegistry set_up_plugins(AppHandle& app, const app_config::AppContext& context,
                              const std::vector<std::shared_ptr<Plugin>>& plugins,
                              std::function<void()> request_clean_quit) {
  PluginRegistry registry;
  PluginSetup setup(app, context, std::move(request_clean_quit));
  // The lambda holds `context` by reference, so the context must outlive the returned operations.
  // It answers with the version as a JSON string.
  setup.operation("app", "version",
                  [&context](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
                    responder.resolve(nlohmann::json(context.package.version.to_string()).dump());
                  });
  for (const auto& plugin : plugins) {
    plugin->setup(setup);
    if (auto script = plugin->page_script(); !script.empty()) {
      registry.page_scripts.push_back(std::move(script));
    }
  }
  registry.operations = setup.take_operations();
  return registry;
}

}  // namespace velmar::platform::webkitgtk
