/*
 * Operations are stored under "plugin:{kind}|{name}" keys in the setup's map, and the helpers
 * below check arguments and answer callers. text_arg requires an object with a string at the key;
 * channel_arg adds a length and character rule on top of it; answer resolves with compact JSON
 * text or rejects with the error text.
 */
#include "platform/plugins/plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velmar::platform {

void PluginSetup::operation(std::string_view kind, std::string_view name, PluginOperation op) {
  // A second registration under the same kind and name replaces the first.
  operations_[fmt::format("plugin:{}|{}", kind, name)] = std::move(op);
}

void answer(const InvokeResponder& responder,
            const std::expected<nlohmann::json, std::string>& result) {
  if (result) {
    // A null result resolves as "null"; invalid UTF-8 is replaced rather than thrown on.
    responder.resolve(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    responder.reject(result.error());
  }
}

std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view key,
                                                 std::string_view operation) {
  // A non-object argument, such as an array or null, leaves the iterator at end, so the error
  // below follows.
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    return std::unexpected(
        fmt::format("invalid argument {} of command {}: expected text", key, operation));
  }
  return it->get<std::string>();
}

std::expected<std::string, std::string> channel_arg(const nlohmann::json& args,
                                                    std::string_view operation) {
  auto channel = text_arg(args, "channel", operation);
  if (!channel) return channel;
  // 1 to 100 characters: "download:42" passes, while "a b" fails on its space.
  const bool valid =
      !channel->empty() && channel->size() <= 100 &&
      std::all_of(channel->begin(), channel->end(), [](unsigned char c) {
        return std::isalnum(c) || c == ':' || c == '-' || c == '_' || c == '/' || c == '.';
      });
  if (!valid)
    return std::unexpected(fmt::format("invalid argument channel of command {}", operation));
  return channel;
}

}  // namespace velmar::platform
