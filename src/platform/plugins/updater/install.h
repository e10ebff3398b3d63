// The install step: the new executable downloaded beside the installed one,
// its signature verified, and only then moved over it atomically.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/plugins/updater/release.h"
#include "platform/plugins/updater/settings.h"

namespace velmar::platform::updater {

// Progress as the page hears it: "Started" {contentLength}, "Progress"
// {chunkLength}, "Finished".
using Progress = std::function<void(std::string_view event, const nlohmann::json& data)>;

// Downloads beside the installed executable, verifies, replaces it
// atomically. Any failure leaves the installed file as it was and removes
// the download.
std::expected<void, std::string> download_and_install(const Settings& settings,
                                                      const Update& update,
                                                      const Progress& progress);

}  // namespace velmar::platform::updater
