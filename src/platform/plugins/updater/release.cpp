// The release description: read, and fetched by the check.
#include "platform/plugins/updater/release.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_config/semver.h"
#include "platform/plugins/updater/https_fetch.h"

namespace velmar::platform::updater {
namespace {

// Strips one leading v or V, so "v1.2.3" and "1.2.3" parse alike; any other text reaches
// SemVer::parse unchanged.
std::expected<app_config::SemVer, std::string> parse_version(std::string_view text) {
  // Release feeds often write "v1.2.3".
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return app_config::SemVer::parse(text);
}

}  // namespace

// Chosen at compile time from the target architecture; a release must list a build under exactly
// this name to be installable.
std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<std::optional<Update>, std::string> parse_release(std::string_view json,
                                                                const Settings& settings) {
  // The non-throwing parse marks malformed text as discarded instead of raising an exception.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("the update server's answer is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the update server's answer is not a JSON object");
  // A missing key and a non-string value both read as absent.
  const auto text_field = [&](const nlohmann::json& obj,
                              const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version_text = text_field(doc, "version");
  if (!version_text) return std::unexpected("the release description has no version");
  const auto version = parse_version(*version_text);
  if (!version) {
    return std::unexpected(
        fmt::format("the release's version \"{}\" is not a semantic version", *version_text));
  }
  const auto current = parse_version(settings.current_version);
  if (!current) return std::unexpected(current.error());
  // The version is compared before the platform entry is read, so a release that is not newer
  // yields nothing even if its platform entry is missing or malformed.
  if (app_config::compare_versions(*version, *current) <= 0) return std::nullopt;

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected("the release description has no platforms");
  }
  const auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected(fmt::format("the release has no download for {}", settings.target));
  }
  Update update;
  // Stored as SemVer prints it, not as the feed wrote it.
  update.version = version->to_string();
  update.body = text_field(doc, "notes").value_or("");
  update.date = text_field(doc, "pub_date");
  const auto url = text_field(*entry, "url");
  if (!url)
    return std::unexpected(fmt::format("the release's {} entry has no url", settings.target));
  // A non-HTTPS address is refused here, before the page is ever told of the update.
  if (!is_https(*url)) {
    return std::unexpected(fmt::format("the release's download address is not HTTPS: {}", *url));
  }
  const auto signature = text_field(*entry, "signature");
  if (!signature || signature->empty()) {
    return std::unexpected(fmt::format("the release's {} entry has no signature", settings.target));
  }
  update.url = *url;
  update.signature = *signature;
  return update;
}

std::expected<std::optional<Update>, std::string> check(const Settings& settings) {
  // Runs before every check; its count is discarded and the check goes on whatever was removed.
  settings.temporaries->remove_stale(settings.install);
  std::string body;
  Fetch request;
  request.limit = settings.max_release_bytes;
  request.total_timeout = settings.check_timeout;
  // Collects the whole body, which fetch caps at max_release_bytes; the announced length is not
  // needed.
  request.sink = [&](std::string_view chunk, std::int64_t) {
    body.append(chunk);
    return true;
  };
  auto result = fetch(settings.endpoint, settings, request);
  if (!result) return std::unexpected(result.error());
  // 204 means there is no update, and no body is parsed.
  if (result->status == 204) return std::nullopt;
  if (result->status != 200) {
    return std::unexpected(fmt::format("the update server answered HTTP {}", result->status));
  }
  return parse_release(body, settings);
}

}  // namespace velmar::platform::updater
