// One GET over HTTPS for the updater (libcurl), and its redirect policy.
#include "platform/plugins/updater/https_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace velmar::platform::updater {
namespace {

// Runs curl_global_init at most once per process; std::call_once makes concurrent first fetches
// wait for it instead of racing it.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State for one hop, handed to on_body as its user pointer. received counts only the body bytes of
// non-redirect answers. When error is set, fetch returns it instead of libcurl's result.
struct Transfer {
  CURL* curl = nullptr;
  const Fetch* fetch = nullptr;
  std::size_t received = 0;
  std::string error;  // set by the callback when it aborts
};

// libcurl's write callback. Returning anything but bytes makes libcurl stop the transfer, and
// fetch then reports t->error. Only a 200 body reaches the sink; bodies of other non-redirect
// answers count against the limit and are dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's own body is not the answer.
  if (status >= 300 && status < 400) return bytes;
  t->received += bytes;
  // Checked per chunk: with a limit of 1048576, chunks that sum to 1048577 bytes abort on the
  // chunk that crosses it.
  if (t->received > t->fetch->limit) {
    t->error = fmt::format("the update server sent more than {} bytes", t->fetch->limit);
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 200 && !t->fetch->sink(std::string_view(data, bytes), length)) {
    if (t->error.empty()) t->error = "the download could not be written";
    return 0;
  }
  return bytes;
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

// Redirects are followed here, not by libcurl, so that a hop to a plain
// address is refused with a text that says so.
std::expected<FetchResult, std::string> fetch(std::string url, const Settings& settings,
                                              const Fetch& fetch) {
  init_curl();
  // Hop 0 is the given address and hops 1 to 5 are redirects, so at most six requests are made
  // before giving up.
  for (int hop = 0; hop <= 5; ++hop) {
    if (!is_https(url)) {
      return std::unexpected(
          hop == 0 ? fmt::format("the update address is not HTTPS: {}", url)
                   : fmt::format("the update server redirected to an address that is not HTTPS: {}",
                                 url));
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("cannot start an HTTPS transfer");
    Transfer transfer{curl.get(), &fetch};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl itself may use only https, and it follows nothing on its own, so every hop passes
    // the is_https check above.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(settings.connect_timeout.count()));
    if (fetch.total_timeout) {
      curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(fetch.total_timeout->count()));
    } else {
      // A download may be long, but never stalled for a minute.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    }
    // Lets libcurl refuse an answer whose announced length already exceeds the limit; on_body
    // still enforces the limit when no length is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch.limit));
    curl_easy_setopt(c, CURLOPT_USERAGENT,
                     fmt::format("Velmar/{}", settings.current_version).c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode code = curl_easy_perform(c);
    if (!transfer.error.empty()) return std::unexpected(transfer.error);
    if (code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("the update server sent more than {} bytes", fetch.limit));
    }
    if (code != CURLE_OK) {
      return std::unexpected(fmt::format("could not reach the update server: {}",
                                         errbuf[0] ? errbuf : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      // libcurl reports where a redirect would go, resolved against the current URL, even though
      // following is off.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return std::unexpected(
            fmt::format("the update server answered HTTP {} without a Location", status));
      }
      // Copied into url before the handle, which owns next, is cleaned up at the end of this
      // iteration.
      url = next;
      continue;
    }
    // Any other status, such as 404 or 500, is returned as it is; the caller decides what it
    // means.
    return FetchResult{status};
  }
  return std::unexpected("the update server redirected too many times");
}

}  // namespace velmar::platform::updater
