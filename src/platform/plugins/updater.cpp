/*
 * Checks for, downloads and installs a signed newer build of the running executable. check clears
 * leftover downloads, fetches the release description over HTTPS through fetch, and parse_release
 * keeps it only when its version ranks above the running one and it names an HTTPS url and a
 * signature for this platform. download_and_install streams that url into a temporary file that
 * DownloadTemporaries creates beside the executable, verifies its minisign signature with the
 * configured key, copies the installed file's mode and renames it over the executable.
 * UpdaterPlugin runs both on the blocking pool and remembers, under a mutex, the last update a
 * check found, which is the only one it installs.
 */
#include "platform/plugins/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "app_config/config.h"
#include "common/blocking_pool.h"
#include "platform/os/env.h"
#include "platform/plugins/plugins.h"

namespace velmar::platform::updater {
namespace {

constexpr std::string_view kFailed = "the update's signature does not verify";

// Pairs the errno text with its number, so a message stays readable even where the text is
// localized.
std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Decodes padded standard Base64 and skips spaces, tabs, CR and LF anywhere in the text; any other
// bad character gives nullopt. The buffer starts at the input's length, which always bounds the
// decoded size, and is then cut to the length libsodium reports.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits on LF and drops one trailing CR per line, so CRLF text splits the same way. A final
// newline adds no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps its empty middle
// line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// How minisign prints a key id: the little-endian number in upper-case hex.
std::string key_id_text(std::span<const std::uint8_t> id) {
  std::string out;
  // Walks the bytes from last to first, so id bytes 01 AB print as "AB01".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// Orders one pre-release identifier: two all-digit identifiers compare as numbers, an all-digit
// one ranks below any other, and the rest compare as bytes, so "alpha" < "beta" and "9" < "rc".
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c); });
  };
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // A longer digit string is the larger number ("9" < "10"); at equal length, text order and
    // numeric order agree.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Strips one leading v or V and hands the rest to SemVer::parse, whose error text becomes the
// error returned here.
std::expected<app_config::SemVer, std::string> parse_version(std::string_view text) {
  // Release feeds often write "v1.2.3".
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return app_config::SemVer::parse(text);
}

// curl_global_init has to run before any handle exists; call_once stops two pool threads that make
// their first request together from both running it.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tells fetch what to do with the body. limit caps the bytes of non-redirect bodies.
// total_timeout, when set, bounds the whole transfer; without it, only a stalled transfer is cut
// off.
struct Fetch {
  // Receives the body of the final answer; a false return aborts the transfer.
  std::function<bool(std::string_view chunk, curl_off_t content_length)> sink;
  std::size_t limit = 0;
  std::optional<std::chrono::seconds> total_timeout;
};

// Carries only the final HTTP status, because the body has already gone to the sink.
struct FetchResult {
  long status = 0;
};

// State for one hop, handed to on_body through CURLOPT_WRITEDATA. received adds up across chunks,
// so the limit applies to the whole body and not to each chunk.
struct Transfer {
  CURL* curl = nullptr;
  const Fetch* fetch = nullptr;
  std::size_t received = 0;
  std::string error;  // set by the callback when it aborts
};

// curl's write callback. Returning fewer bytes than it got makes curl abort with a write error;
// fetch then reports Transfer::error in its place. 3xx bodies are swallowed and only 200 bodies
// reach the sink. Other statuses still count against the limit but are dropped, so only their
// status reaches the caller.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's own body is not the answer.
  if (status >= 300 && status < 400) return bytes;
  t->received += bytes;
  // Limit 1000 with chunks of 600 and 500: the second chunk takes received to 1100 and aborts the
  // transfer.
  if (t->received > t->fetch->limit) {
    t->error = fmt::format("the update server sent more than {} bytes", t->fetch->limit);
    return 0;
  }
  // Stays -1 when the server sent no Content-Length, and is passed to the sink as it is.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 200 && !t->fetch->sink(std::string_view(data, bytes), length)) {
    if (t->error.empty()) t->error = "the download could not be written";
    return 0;
  }
  return bytes;
}

bool is_https(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast keeps tolower defined for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

// One GET over HTTPS only, certificates and host names verified. Redirects
// are followed here, one at a time, so that a hop to a plain address is
// refused with a text that says so.
std::expected<FetchResult, std::string> fetch(std::string url, const Settings& settings,
                                              const Fetch& fetch) {
  init_curl();
  // Hop 0 is the given address and hops 1 to 5 follow redirects, so at most six requests go out. A
  // redirect on the last one ends the loop with the too-many error.
  for (int hop = 0; hop <= 5; ++hop) {
    if (!is_https(url)) {
      return std::unexpected(
          hop == 0 ? fmt::format("the update address is not HTTPS: {}", url)
                   : fmt::format("the update server redirected to an address that is not HTTPS: {}",
                                 url));
    }
    // A fresh handle for each hop, so no options or error state carry over from the previous one;
    // the unique_ptr frees it on every return.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("cannot start an HTTPS transfer");
    Transfer transfer{curl.get(), &fetch};
    // Has to outlive curl_easy_perform. It starts zeroed, so an empty buffer afterwards means curl
    // left no detail.
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Limits curl itself to HTTPS as well, in addition to the is_https check above.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are left to the loop, so that each Location passes is_https before it is
    // requested.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops curl from using signals for its timeouts, since this runs on worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // With 2, curl checks that the certificate's name matches the host.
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
    // Lets curl refuse early when the announced size is over the limit. on_body still counts the
    // bytes for answers that announce no size.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch.limit));
    curl_easy_setopt(c, CURLOPT_USERAGENT,
                     fmt::format("Velmar/{}", settings.current_version).c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode code = curl_easy_perform(c);
    // The callback's own reason is checked first, because it says more than curl's generic write
    // error.
    if (!transfer.error.empty()) return std::unexpected(transfer.error);
    if (code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("the update server sent more than {} bytes", fetch.limit));
    }
    if (code != CURLE_OK) {
      // Prefers curl's detailed message and falls back to the generic text for the code.
      return std::unexpected(fmt::format("could not reach the update server: {}",
                                         errbuf[0] ? errbuf : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // On a 3xx answer, curl still works out the next address from Location against the current
    // url; the loop then checks it and requests it.
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return std::unexpected(
            fmt::format("the update server answered HTTP {} without a Location", status));
      }
      url = next;
      continue;
    }
    // Any non-3xx status ends the loop; the caller decides which statuses are acceptable.
    return FetchResult{status};
  }
  return std::unexpected("the update server redirected too many times");
}

// Removes the download unless it was moved into place.
class TempFile {
 public:
  TempFile(std::filesystem::path path, DownloadTemporaries& owner)
      : path_(std::move(path)), owner_(owner) {}
  // Deletes the file and drops it from the owner's active list. After release() the path is empty,
  // so nothing is removed.
  ~TempFile() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    owner_.release(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Used once the file has been renamed into place. It is no longer a download, so it leaves the
  // owner's list and this object, and the destructor leaves the executable alone.
  void release() {
    owner_.release(path_);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
  DownloadTemporaries& owner_;
};

// Downloads are hidden files named after the executable: "/opt/app/app" gives ".app.update-",
// followed by mkostemp's six characters.
std::string download_prefix(const std::filesystem::path& install) {
  return fmt::format(".{}.update-", install.filename().string());
}
constexpr std::size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

// Owns one descriptor. close() can be called early to get its result, and after that the
// destructor does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may write fewer bytes than asked. EINTR retries; any other error or a zero
// count returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The key that parse_release looks up under "platforms"; the architecture is fixed when this is
// compiled.
std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Returns -1, 0 or 1. Major, minor and patch compare as numbers, then pre-release decides:
// 1.2.3-alpha < 1.2.3, and 1.2.3-alpha.1 < 1.2.3-alpha.beta because a numeric identifier ranks
// lower.
int compare_versions(const app_config::SemVer& a, const app_config::SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  std::vector<std::string> xs, ys;
  // Splits at every dot, so "rc.1" gives {"rc","1"}, and a doubled dot yields an empty part.
  const auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = s.find('.', start);
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  xs = split(a.pre_release);
  ys = split(b.pre_release);
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    if (const int c = compare_identifiers(xs[i], ys[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

// Gives an Update, or nullopt when the release's version is not above the running one. Platform
// fields are only checked once an update is on offer, so an equal or older release with no
// platforms still gives nullopt.
std::expected<std::optional<Update>, std::string> parse_release(std::string_view json,
                                                                const Settings& settings) {
  // Parses without exceptions; invalid JSON comes back as a discarded value.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("the update server's answer is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the update server's answer is not a JSON object");
  // A missing key and a non-string value both count as absent.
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
  // The running version is parsed the same way, so a leading v is accepted there too.
  const auto current = parse_version(settings.current_version);
  if (!current) return std::unexpected(current.error());
  if (compare_versions(*version, *current) <= 0) return std::nullopt;

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected("the release description has no platforms");
  }
  const auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected(fmt::format("the release has no download for {}", settings.target));
  }
  Update update;
  update.version = version->to_string();
  // Missing notes become an empty body, and a missing pub_date stays empty, which is later
  // answered as null.
  update.body = text_field(doc, "notes").value_or("");
  update.date = text_field(doc, "pub_date");
  const auto url = text_field(*entry, "url");
  if (!url)
    return std::unexpected(fmt::format("the release's {} entry has no url", settings.target));
  // Checked here as well as in fetch, so a plain address is refused at check time, before it can
  // be offered for install.
  if (!is_https(*url)) {
    return std::unexpected(fmt::format("the release's download address is not HTTPS: {}", *url));
  }
  const auto signature = text_field(*entry, "signature");
  // Only its presence is checked here; download_and_install verifies it against the file.
  if (!signature || signature->empty()) {
    return std::unexpected(fmt::format("the release's {} entry has no signature", settings.target));
  }
  update.url = *url;
  update.signature = *signature;
  return update;
}

// The configured key is a whole minisign public-key file in Base64. Its second text line decodes
// to 42 bytes: the algorithm "Ed" (2 bytes), the key id (8) and the Ed25519 key (32), copied out
// at offsets 2 and 10.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  const auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("the update public key is not Base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update public key is not a minisign public-key file");
  }
  const auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected("the update public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The signature is a minisign signature file in Base64. Its second text line holds 74 bytes
// (algorithm, 8-byte key id, 64-byte signature) and its third the trusted comment. The fourth is a
// 64-byte signature over that signature and comment. Both signatures must verify with the key.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file,
                                                  std::string_view signature_base64,
                                                  const PublicKey& key) {
  // sodium_init may be called again and again; only a negative result means failure.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  const auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("the update's signature is malformed: {}", why));
  };
  const auto sig_file = base64_decode(signature_base64);
  if (!sig_file) return malformed("not Base64");
  const auto lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return malformed("not a minisign signature file");
  }
  const auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return malformed("the signature line has the wrong length");
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return malformed("the trusted comment's signature has the wrong length");
  }
  // "Ed" signs the file itself and "ED" signs its BLAKE2b-512 hash; any other tag is rejected.
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return malformed(fmt::format("unknown signature algorithm \"{}\"", algorithm));
  }
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data());
  // A key-id mismatch names both ids, so a signature made with another key can be told apart from
  // a damaged download.
  if (std::memcmp(sig_bytes + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(fmt::format("{}: it was made with key {}, not the trusted key {}",
                                       kFailed, key_id_text({sig_bytes + 2, 8}),
                                       key_id_text(key.key_id)));
  }
  const std::uint8_t* signature = sig_bytes + 10;

  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read the download: {}", os_error(errno)));
  bool valid = false;
  if (algorithm == "ED") {
    // Pre-hashed: the signature covers the BLAKE2b-512 of the file.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB at a time. The last short read still sets gcount, so its bytes are hashed
    // before the loop ends.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    valid = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    // The "Ed" form signs the whole content, so the file is read into memory in one piece.
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    valid = crypto_sign_verify_detached(signature,
                                        reinterpret_cast<const unsigned char*>(content.data()),
                                        content.size(), key.key.data()) == 0;
  }
  // A read error means the result above may cover only part of the file, so it is not trusted.
  if (in.bad()) return std::unexpected("cannot read the download");
  if (!valid) return std::unexpected(fmt::format("{}: the file does not match it", kFailed));

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  // Only the text after "trusted comment: " is signed, appended to the 64 raw signature bytes.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(fmt::format("{}: its trusted comment was altered", kFailed));
  }
  return {};
}

DownloadTemporaries& DownloadTemporaries::shared() {
  // Never destroyed: the quit path may use it after static destruction began.
  static auto* temporaries = new DownloadTemporaries;
  return *temporaries;
}

// Creates the download with mkostemp in the executable's own directory, so the later rename stays
// within one file system. It is recorded as active under the lock, so remove_stale skips it and
// abandon can delete it. After abandon, every call fails with ECANCELED.
std::expected<DownloadTemporaries::Created, int> DownloadTemporaries::create(
    const std::filesystem::path& install) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return std::unexpected(ECANCELED);
  std::string pattern =
      (install.parent_path() / (download_prefix(install) + std::string(kTempSuffixLength, 'X')))
          .string();
  // mkostemp fills in the six X's in place and creates the file exclusively; O_CLOEXEC keeps the
  // descriptor out of any program started with exec.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  active_.emplace_back(pattern);
  return Created{fd, active_.back()};
}

void DownloadTemporaries::release(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  std::erase(active_, path);
}

// Deletes leftovers from earlier runs: names with this executable's prefix plus exactly six
// characters, not active here, and regular files owned by the effective user. ".app.update-a1B2c3"
// qualifies; ".app.update-old" does not. A listing error ends the scan quietly. Returns how many
// were deleted.
std::size_t DownloadTemporaries::remove_stale(const std::filesystem::path& install) {
  const std::string prefix = download_prefix(install);
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(install.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixLength) continue;
    if (std::find(active_.begin(), active_.end(), it->path()) != active_.end()) continue;
    // Only what a download of this user left: no link, folder or other's file.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Runs at exit. It deletes every active download and makes later create calls fail. A TempFile
// destroyed afterwards then unlinks a path that is already gone and releases from an empty list,
// which changes nothing.
void DownloadTemporaries::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  for (const auto& path : active_) ::unlink(path.c_str());
  active_.clear();
}

// Clears stale downloads on every check. Only 200 with a body and 204 (nothing to offer) are
// accepted; any other status becomes an error that names it.
std::expected<std::optional<Update>, std::string> check(const Settings& settings) {
  settings.temporaries->remove_stale(settings.install);
  std::string body;
  Fetch request;
  request.limit = settings.max_release_bytes;
  request.total_timeout = settings.check_timeout;
  // Collects the whole body; on_body enforces max_release_bytes before anything is appended.
  request.sink = [&](std::string_view chunk, curl_off_t) {
    body.append(chunk);
    return true;
  };
  auto result = fetch(settings.endpoint, settings, request);
  if (!result) return std::unexpected(result.error());
  if (result->status == 204) return std::nullopt;
  if (result->status != 200) {
    return std::unexpected(fmt::format("the update server answered HTTP {}", result->status));
  }
  return parse_release(body, settings);
}

// The key is parsed first, so a bad configuration fails before any download. Progress sends
// Started once (with the announced length, or null), then Progress per chunk, then Finished. The
// file is verified only after it is synced and closed, and only then given a mode and renamed.
// Until the rename, any failure leaves TempFile to delete it.
std::expected<void, std::string> download_and_install(const Settings& settings,
                                                      const Update& update,
                                                      const Progress& progress) {
  const auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  const auto dir = settings.install.parent_path();
  const auto created = settings.temporaries->create(settings.install);
  if (!created) {
    return std::unexpected(fmt::format("cannot create the download in {}: {}", dir.string(),
                                       os_error(created.error())));
  }
  Fd fd(created->fd);
  TempFile temp(created->path, *settings.temporaries);

  bool started = false;
  // Guarded so Started goes out only once; the first chunk brings the announced length.
  const auto start = [&](curl_off_t length) {
    if (started) return;
    started = true;
    progress("Started", nlohmann::json{{"contentLength", length >= 0 ? nlohmann::json(length)
                                                                     : nlohmann::json(nullptr)}});
  };
  Fetch request;
  request.limit = settings.max_artifact_bytes;
  request.sink = [&](std::string_view chunk, curl_off_t length) {
    start(length);
    if (!write_all(fd.get(), chunk)) return false;
    progress("Progress", nlohmann::json{{"chunkLength", chunk.size()}});
    return true;
  };
  auto result = fetch(update.url, settings, request);
  if (!result) return std::unexpected(result.error());
  if (result->status != 200) {
    return std::unexpected(fmt::format("the download server answered HTTP {}", result->status));
  }
  // An empty 200 body never called the sink, so Started is sent here with length 0 before
  // Finished.
  start(0);
  // fsync puts the bytes on disk before they are verified and renamed. close is checked as well,
  // because a delayed write error can show up there.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return std::unexpected(fmt::format("cannot write the download: {}", os_error(errno)));
  }
  progress("Finished", nlohmann::json::object());

  if (auto verified = verify_signature(temp.path(), update.signature, *key); !verified) {
    return std::unexpected(verified.error());
  }
  struct stat installed {};
  // Used when the installed file cannot be stat'ed: rwxr-xr-x.
  mode_t mode = 0755;
  if (::stat(settings.install.c_str(), &installed) == 0) {
    // Keeps the installed file's permission, setuid, setgid and sticky bits and adds owner
    // execute, so 0644 becomes 0744.
    mode = (installed.st_mode & 07777) | S_IXUSR;
  }
  if (::chmod(temp.path().c_str(), mode) != 0) {
    return std::unexpected(fmt::format("cannot make the download executable: {}", os_error(errno)));
  }
  // rename swaps the file in one step: the path always names either the old or the new executable,
  // and a running process keeps its old image.
  if (::rename(temp.path().c_str(), settings.install.c_str()) != 0) {
    return std::unexpected(
        fmt::format("cannot replace {}: {}", settings.install.string(), os_error(errno)));
  }
  temp.release();
  // The rename itself must reach the disk, or a crash could bring the old file back.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace velmar::platform::updater

namespace velmar::platform::plugins {
namespace {

// Builds the pool's refusal handler, so a job the pool turns down still rejects the page's request
// with the given reason.
BlockingPool::Refusal reject_with(const InvokeResponder& responder) {
  return [responder](const std::string& reason) { responder.reject(reason); };
}

constexpr std::string_view kKind = "updater";

// The page never names what to download: `check` keeps the update that the
// compiled-in endpoint described, and only that one is installed.
class UpdaterPlugin final : public Plugin {
 public:
  // Takes the first "endpoints" entry and "pubkey" from the plugin's config when present; anything
  // missing keeps the Settings default. The version and install path are read once, here.
  void setup(PluginSetup& setup) override {
    const auto& context = setup.context();
    const auto config = context.config.plugins.find("updater");
    if (config != context.config.plugins.end()) {
      const auto& endpoints = config->second.value("endpoints", nlohmann::json::array());
      if (!endpoints.empty() && endpoints[0].is_string()) {
        settings_.endpoint = endpoints[0].get<std::string>();
      }
      settings_.public_key = config->second.value("pubkey", std::string());
    }
    settings_.current_version = context.package.version.to_string();
    settings_.target = std::string(updater::platform_target());
    settings_.install = os::executable_path();
    auto* app = &setup.app();

    setup.operation(kKind, "check",
                    [this](AppHandle&, const nlohmann::json&, InvokeResponder responder) {
                      // A check blocks on the network, so it runs on the blocking pool and answers
                      // the responder from there.
                      BlockingPool::shared().spawn([this, responder] { run_check(responder); },
                                                   reject_with(responder));
                    });
    setup.operation(
        kKind, "download_and_install",
        [this, app](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
          // Progress events go to this channel; if channel_arg fails, the request is rejected
          // before any work starts.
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
  // Every successful check replaces pending_, so a check that finds nothing clears an update found
  // earlier. A failed check leaves pending_ as it was.
  void run_check(const InvokeResponder& responder) {
    auto found = updater::check(settings_);
    if (!found) {
      responder.reject(found.error());
      return;
    }
    std::lock_guard lock(mutex_);
    pending_ = *found;
    if (!pending_) {
      responder.resolve("null");
      return;
    }
    nlohmann::ordered_json answer{{"version", pending_->version},
                                  {"body", pending_->body},
                                  {"date", pending_->date ? nlohmann::ordered_json(*pending_->date)
                                                          : nlohmann::ordered_json(nullptr)}};
    // Compact output; invalid UTF-8 in the notes is replaced rather than making dump throw.
    responder.resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // installing_ is set under the lock only when an update is pending, so two installs can never
  // overlap. The download itself runs outside the lock, so a check can still run meanwhile.
  void run_install(AppHandle& app, const std::string& channel, const InvokeResponder& responder) {
    std::optional<updater::Update> update;
    {
      std::lock_guard lock(mutex_);
      if (installing_) {
        responder.reject("an update is already being installed");
        return;
      }
      update = pending_;
      installing_ = update.has_value();
    }
    if (!update) {
      responder.reject("no update is pending: check for updates first");
      return;
    }
    auto installed = updater::download_and_install(
        settings_, *update, [&](std::string_view event, const nlohmann::json& data) {
          app.emit(channel, nlohmann::json{{"event", std::string(event)}, {"data", data}});
        });
    {
      std::lock_guard lock(mutex_);
      installing_ = false;
      // Only a successful install forgets the update; after a failure the same update can be
      // installed again without a new check.
      if (installed) pending_.reset();
    }
    if (installed) {
      responder.resolve("null");
    } else {
      responder.reject(installed.error());
    }
  }

  // Written only in setup and read by the pool jobs afterwards.
  updater::Settings settings_;
  std::mutex mutex_;
  std::optional<updater::Update> pending_;
  bool installing_ = false;
};

}  // namespace

std::shared_ptr<Plugin> updater() {
  return std::make_shared<UpdaterPlugin>();
}

}  // namespace velmar::platform::plugins
