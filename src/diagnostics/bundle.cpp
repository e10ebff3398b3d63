#include "diagnostics/bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "app_config/identity.h"
#include "common/text.h"
#include "common/time.h"
#include "diagnostics/event_log.h"
#include "diagnostics/paths.h"
#include "diagnostics/reset.h"
#include "platform/os/files.h"

namespace velmar::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A packed file, opened only while libzip reads it, so any number of entries
// holds at most one file open.
struct FileSource {
  fs::path path;
  std::shared_ptr<std::vector<zip_uint64_t>> unreadable;
  zip_uint64_t index = 0;
  platform::os::File in;
  // Measured once; bytes appended later are left out so the sizes agree.
  std::optional<std::uint64_t> size;
  std::uint64_t remaining = 0;
  zip_error_t error{};

  zip_int64_t fail(int zip_code, int system_code) {
    zip_error_set(&error, zip_code, system_code);
    unreadable->push_back(index);
    return -1;
  }
};

zip_int64_t file_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&src->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      if (!src->size) {
        std::error_code ec;
        const auto size = fs::file_size(src->path, ec);
        if (!ec) src->size = size;
      }
      // Without a size libzip reserves room for a 64-bit one; the read decides.
      if (src->size) {
        st->size = *src->size;
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN: {
      auto opened = platform::os::open_file(src->path, platform::os::OpenOptions::read());
      if (!opened) return src->fail(ZIP_ER_OPEN, opened.error());
      src->in = std::move(*opened);
      src->remaining = src->size.value_or(std::numeric_limits<std::uint64_t>::max());
      return 0;
    }
    case ZIP_SOURCE_READ: {
      const auto want = std::min<std::uint64_t>(len, src->remaining);
      if (want == 0) return 0;
      // libzip asks again after a short read; 0 is the end.
      const auto got =
          src->in.read(std::span<char>(static_cast<char*>(data), static_cast<std::size_t>(want)));
      if (!got) return src->fail(ZIP_ER_READ, got.error());
      src->remaining -= *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      (void)src->in.close();
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds `source` as `name` with the options; frees it when the entry cannot be made.
std::optional<zip_uint64_t> add_entry(ZipArchive& archive, std::string_view name,
                                      zip_source_t* source, const ZipEntryOptions& options) {
  if (source == nullptr) return std::nullopt;
  const std::string entry_name(name);
  const zip_int64_t index =
      zip_file_add(archive.handle(), entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::nullopt;
  }
  const auto idx = static_cast<zip_uint64_t>(index);
  zip_t* za = archive.handle();
  zip_set_file_compression(za, idx, options.method, options.level);
  zip_file_set_dostime(za, idx, options.dos_time, options.dos_date, 0);
  zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, options.unix_mode << 16);
  return idx;
}

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  if (!is_regular_file_following_links(path)) return std::nullopt;
  return platform::os::read_file_bytes(path);
}

// config.json of the config directory when it is UTF-8 text holding one JSON
// document, else nothing.
std::optional<json> read_config(const fs::path& config_path) {
  auto text = read_small_file(config_path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  bool too_deep = false;
  json doc = json::parse(
      *text,
      [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxConfigDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ZipArchive::ZipArchive(zip_t* zip)
    : zip_(zip), unreadable_(std::make_shared<std::vector<zip_uint64_t>>()) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), unreadable_(std::move(other.unreadable_)) {}

ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::expected<ZipArchive, std::string> ZipArchive::create(const fs::path& path) {
  // libzip writes nothing before it finishes; create the file now so that the
  // failure is the system's and is reported as a create failure.
  if (auto file = platform::os::open_file(path, platform::os::OpenOptions::write_new()); !file) {
    return std::unexpected(
        fmt::format("create zip: {}", platform::os::os_error_text(file.error())));
  }
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string message = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(fmt::format("create zip: {}", message));
  }
  return ZipArchive(zip);
}

std::expected<void, std::string> ZipArchive::finish() {
  if (zip_ == nullptr) return std::unexpected("finish zip: the archive is already closed");
  // Each round drops at least one entry, so the rounds are bounded.
  const zip_int64_t rounds = zip_get_num_entries(zip_, 0) + 1;
  for (zip_int64_t round = 0; round <= rounds; ++round) {
    unreadable_->clear();
    if (zip_close(zip_) == 0) {
      zip_ = nullptr;
      return {};
    }
    if (unreadable_->empty()) break;
    // A file that could not be read adds nothing, as when it fails before it is added.
    for (const zip_uint64_t index : *unreadable_) zip_delete(zip_, index);
  }
  std::string message = zip_strerror(zip_);
  zip_discard(zip_);
  zip_ = nullptr;
  return std::unexpected(fmt::format("finish zip: {}", message));
}

fs::path bundle_output_dir() {
  const fs::path downloads = home_dir() / "Downloads";
  std::error_code ec;
  if (fs::is_directory(downloads, ec)) return downloads;
  return config_dir();
}

json redact_config(json config) {
  if (!config.is_object()) return config;
  const auto servers = config.find("mcp_servers");
  if (servers == config.end() || !servers->is_array()) return config;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    for (const char* key : {"env", "headers"}) {
      const auto field = server.find(key);
      if (field == server.end() || !field->is_object()) continue;
      for (auto& value : *field) value = kRedacted;
    }
  }
  return config;
}

void zip_add_bytes(ZipArchive& archive, std::string_view name, std::string_view bytes,
                   const ZipEntryOptions& options) {
  // libzip keeps the buffer until the archive is written and frees it then.
  void* copy = std::malloc(std::max<std::size_t>(bytes.size(), 1));
  if (copy == nullptr) return;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* source = zip_source_buffer(archive.handle(), copy, bytes.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return;
  }
  add_entry(archive, name, source, options);
}

void zip_add_file(ZipArchive& archive, const ZipEntryOptions& options, const fs::path& path,
                  std::string_view name) {
  if (!is_regular_file_following_links(path)) return;
  if (!platform::os::open_file(path, platform::os::OpenOptions::read())) return;
  auto* state = new FileSource{.path = path, .unreadable = archive.unreadable()};
  zip_source_t* source = zip_source_function(archive.handle(), file_source, state);
  if (source == nullptr) {
    delete state;
    return;
  }
  // Freeing the source on failure deletes `state` through the callback.
  if (auto index = add_entry(archive, name, source, options)) state->index = *index;
}

void zip_add_dir(ZipArchive& archive, const ZipEntryOptions& options, const fs::path& dir,
                 std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // Links are not followed: one could point anywhere, a secret included.
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    names.push_back(it->path().filename().native());
  }
  // Byte order of the names, which is the order of the paths in one folder.
  std::ranges::sort(names);
  for (const std::string& name : names) {
    if (!text::is_valid_utf8(name) || is_secret_file_name(name)) continue;
    zip_add_file(archive, options, dir / name, fmt::format("{}/{}", prefix, name));
  }
}

bool is_secret_file_name(std::string_view name) {
  return name == kMcpTokensFileName || name == kConfigFileName ||
         name.starts_with(kConfigBackupPrefix) || name == kBackendRuntimeFileName;
}

std::expected<fs::path, std::string> write_diagnostics_bundle() {
  const fs::path config = config_dir();
  const fs::path out_dir = bundle_output_dir();
  const fs::path out_path =
      out_dir / fmt::format("{}{}{}", kBundleFilePrefix,
                            time::file_stamp(std::chrono::system_clock::now()), kBundleFileSuffix);
  std::error_code ec;
  if (!out_dir.empty()) fs::create_directories(out_dir, ec);

  auto archive = ZipArchive::create(out_path);
  if (!archive) return std::unexpected(archive.error());
  const ZipEntryOptions options;

  zip_add_bytes(*archive, "manifest.json",
                compact({{"created_at", time::rfc3339_now()},
                         {"produced_by", kBundleProducer},
                         {"schema", kBundleSchema}}),
                options);
  zip_add_bytes(*archive, "system.json",
                compact({{"app_version", app_config::kVersion},
                         {"created_at", time::rfc3339_now()},
                         {"machine", kBundleMachine},
                         {"platform", kBundlePlatform}}),
                options);

  const fs::path config_path = config / std::string(kConfigFileName);
  if (auto doc = read_config(config_path)) {
    zip_add_bytes(*archive, "config.json", compact(redact_config(std::move(*doc))), options);
  }
  zip_add_file(*archive, options, config / std::string(kUsageStatsFileName), kUsageStatsFileName);
  zip_add_dir(*archive, options, log_dir(), "logs");
  zip_add_dir(*archive, options, crash_dir(), "crash");

  // Read again: the file may have changed since the copy above.
  if (auto doc = read_config(config_path); doc && doc->is_object()) {
    const auto queue = doc->find("queue_path");
    if (queue != doc->end() && queue->is_string()) {
      if (auto parent = path_parent(fs::path(queue->get<std::string>()))) {
        for (const std::string_view name : {kAuditLogFileName, kAuditLogPreviousFileName}) {
          zip_add_file(*archive, options, *parent / std::string(name), name);
        }
      }
    }
  }

  if (auto finished = archive->finish(); !finished) return std::unexpected(finished.error());
  log_shell_event("info", "bundle_exported", {{"by", kBundleProducer}});
  return out_path;
}

}  // namespace velmar::diagnostics
