#include "diagnostics/bundle.h"

#include <fmt/format.h>
#include <zlib.h>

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
#include <type_traits>
#include <utility>
#include <variant>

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

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kVersion = 20;       // 2.0: Deflate
constexpr std::uint16_t kVersionZip64 = 45;  // 4.5: 64-bit sizes and offsets
// Unix attributes, written by a 6.3 level of the format.
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
// Large reads keep the system calls few; the buffers live as long as the archive is written.
constexpr std::size_t kReadBlock = 256 << 10;
constexpr std::size_t kWriteBlock = 256 << 10;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMax32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t clamp32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

std::uint16_t name_flags(std::string_view name) {
  return std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
             ? kUtf8NameFlag
             : 0;
}

// What the central directory needs of a written entry.
struct WrittenEntry {
  std::string name;
  ZipEntryOptions options;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool zip64_local = false;
};

// A read of a packed file that failed: the entry is left out.
constexpr int kReadFailed = -1;

// Writes the archive front to back with positioned writes: each entry's local
// header first, its Deflate stream after, then the header's sizes and CRC
// filled in; the central directory last. One Deflate state, reset between
// entries, and one pair of buffers serve the whole archive, so writing an
// entry allocates nothing.
class ZipWriter {
 public:
  explicit ZipWriter(platform::os::File& out) : out_(out) {}
  ~ZipWriter() {
    if (deflating_) deflateEnd(&stream_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Errors are texts; they end the archive.
  std::expected<void, std::string> add_bytes(std::string_view name, std::string_view bytes,
                                             const ZipEntryOptions& options) {
    std::size_t at = 0;
    return add(name, options, bytes.size(),
               [&](std::span<char> into) -> std::expected<std::size_t, int> {
                 const std::size_t n = std::min(into.size(), bytes.size() - at);
                 if (n > 0) std::memcpy(into.data(), bytes.data() + at, n);
                 at += n;
                 return n;
               });
  }

  // A file that cannot be opened or read adds nothing; only a write failure is an error.
  std::expected<void, std::string> add_file(std::string_view name, const fs::path& path,
                                            const ZipEntryOptions& options) {
    if (!is_regular_file_following_links(path)) return {};
    auto in = platform::os::open_file(path, platform::os::OpenOptions::read());
    if (!in) return {};
    // Measured once; bytes appended later are left out so the sizes agree.
    const auto size = in->size();
    if (!size) return {};
    std::uint64_t remaining = *size;
    return add(name, options, *size, [&](std::span<char> into) -> std::expected<std::size_t, int> {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining));
      if (want == 0) return 0;
      const auto got = in->read(into.first(want));
      if (!got) return std::unexpected(kReadFailed);
      remaining -= *got;
      return *got;
    });
  }

  std::expected<void, std::string> finish() {
    std::string directory;
    const std::uint64_t directory_offset = offset_;
    for (const WrittenEntry& e : entries_) append_central_header(directory, e);
    const std::uint64_t count = entries_.size();
    const std::uint64_t directory_size = directory.size();
    const bool zip64 = count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
    if (zip64) {
      const std::uint64_t record_offset = directory_offset + directory_size;
      put32(directory, kZip64EndSignature);
      put64(directory, 44);
      put16(directory, kMadeBy);
      put16(directory, kVersionZip64);
      put32(directory, 0);
      put32(directory, 0);
      put64(directory, count);
      put64(directory, count);
      put64(directory, directory_size);
      put64(directory, directory_offset);
      put32(directory, kZip64LocatorSignature);
      put32(directory, 0);
      put64(directory, record_offset);
      put32(directory, 1);
    }
    put32(directory, kEndSignature);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    put16(directory, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    put32(directory, clamp32(directory_size));
    put32(directory, clamp32(directory_offset));
    put16(directory, 0);
    if (auto written = write(directory); !written) return system_error(written.error().code());
    // A dropped last entry may have left bytes past the end.
    if (auto cut = out_.truncate(offset_); !cut) return system_error(cut.error().code());
    return {};
  }

 private:
  static std::unexpected<std::string> system_error(int code) {
    return std::unexpected(platform::os::os_error_text(code));
  }
  static std::unexpected<std::string> compression_error() {
    return std::unexpected(std::string("Deflate failed"));
  }

  template <typename Read>
  std::expected<void, std::string> add(std::string_view name, const ZipEntryOptions& options,
                                       std::uint64_t size, Read&& read) {
    if (!deflating_) {
      if (deflateInit2(&stream_, options.level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        return compression_error();
      }
      deflating_ = true;
      level_ = options.level;
      in_ = std::make_unique_for_overwrite<char[]>(kReadBlock);
      pending_ = std::make_unique_for_overwrite<char[]>(kWriteBlock);
    } else if (deflateReset(&stream_) != Z_OK ||
               (options.level != level_ &&
                deflateParams(&stream_, options.level, Z_DEFAULT_STRATEGY) != Z_OK)) {
      return compression_error();
    }
    level_ = options.level;

    WrittenEntry entry{.name = std::string(name), .options = options, .offset = offset_};
    // A size that might not fit 32 bits compressed gets 64-bit fields from the start.
    entry.zip64_local = deflateBound(&stream_, size) >= kMax32;
    std::string header;
    append_local_header(header, entry);
    const std::uint64_t data_offset = offset_ + header.size();
    if (auto written = write(header); !written) return system_error(written.error().code());

    stream_.next_out = reinterpret_cast<Bytef*>(pending_.get());
    stream_.avail_out = kWriteBlock;
    uLong crc = crc32(0, nullptr, 0);
    for (bool end = false; !end;) {
      auto got = read(std::span<char>(in_.get(), kReadBlock));
      if (!got) {
        // Later entries overwrite what this one wrote.
        offset_ = entry.offset;
        return {};
      }
      end = *got == 0;
      entry.size += *got;
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in_.get()), *got);
      stream_.next_in = reinterpret_cast<Bytef*>(in_.get());
      stream_.avail_in = static_cast<uInt>(*got);
      const int flush = end ? Z_FINISH : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        if (stream_.avail_out == 0 && !flush_pending()) return system_error(errno_);
        rc = deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR) return compression_error();
      } while (stream_.avail_in > 0 || (end && rc != Z_STREAM_END));
    }
    if (!flush_pending()) return system_error(errno_);
    entry.crc = static_cast<std::uint32_t>(crc);
    entry.compressed = offset_ - data_offset;

    std::string sizes;
    put32(sizes, entry.crc);
    if (entry.zip64_local) {
      put32(sizes, kMax32);
      put32(sizes, kMax32);
    } else {
      put32(sizes, static_cast<std::uint32_t>(entry.compressed));
      put32(sizes, static_cast<std::uint32_t>(entry.size));
    }
    if (auto written = out_.write_at(sizes, entry.offset + 14); !written) {
      return system_error(written.error().code());
    }
    if (entry.zip64_local) {
      std::string wide;
      put64(wide, entry.size);
      put64(wide, entry.compressed);
      if (auto written = out_.write_at(wide, entry.offset + 30 + entry.name.size() + 4); !written) {
        return system_error(written.error().code());
      }
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  static void append_local_header(std::string& out, const WrittenEntry& e) {
    put32(out, kLocalHeaderSignature);
    put16(out, e.zip64_local ? kVersionZip64 : kVersion);
    put16(out, name_flags(e.name));
    put16(out, kDeflate);
    put16(out, e.options.dos_time);
    put16(out, e.options.dos_date);
    put32(out, 0);  // CRC and sizes: filled in once the entry is written
    put32(out, e.zip64_local ? kMax32 : 0);
    put32(out, e.zip64_local ? kMax32 : 0);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, e.zip64_local ? 20 : 0);
    out.append(e.name);
    if (e.zip64_local) {
      put16(out, kZip64ExtraId);
      put16(out, 16);
      put64(out, 0);
      put64(out, 0);
    }
  }

  static void append_central_header(std::string& out, const WrittenEntry& e) {
    // Only what does not fit 32 bits goes into the extra field, in this order.
    std::string extra;
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressed >= kMax32) put64(extra, e.compressed);
    if (e.offset >= kMax32) put64(extra, e.offset);
    const bool zip64 = !extra.empty();
    put32(out, kCentralHeaderSignature);
    put16(out, kMadeBy);
    put16(out, zip64 ? kVersionZip64 : kVersion);
    put16(out, name_flags(e.name));
    put16(out, kDeflate);
    put16(out, e.options.dos_time);
    put16(out, e.options.dos_date);
    put32(out, e.crc);
    put32(out, clamp32(e.compressed));
    put32(out, clamp32(e.size));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, static_cast<std::uint16_t>(zip64 ? extra.size() + 4 : 0));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.options.unix_mode << 16);
    put32(out, clamp32(e.offset));
    out.append(e.name);
    if (zip64) {
      put16(out, kZip64ExtraId);
      put16(out, static_cast<std::uint16_t>(extra.size()));
      out.append(extra);
    }
  }

  // Writes the compressed bytes gathered so far.
  bool flush_pending() {
    const std::size_t n = kWriteBlock - stream_.avail_out;
    if (n > 0) {
      if (auto written = write({pending_.get(), n}); !written) {
        errno_ = written.error().code();
        return false;
      }
    }
    stream_.next_out = reinterpret_cast<Bytef*>(pending_.get());
    stream_.avail_out = kWriteBlock;
    return true;
  }

  platform::os::Result<void> write(std::string_view bytes) {
    auto written = out_.write_at(bytes, offset_);
    if (written) offset_ += bytes.size();
    return written;
  }

  platform::os::File& out_;
  std::uint64_t offset_ = 0;
  std::vector<WrittenEntry> entries_;
  z_stream stream_{};
  bool deflating_ = false;
  int level_ = 0;
  int errno_ = 0;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> pending_;
};

// The whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  if (!is_regular_file_following_links(path)) return std::nullopt;
  auto bytes = platform::os::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// config.json of the config directory when it is UTF-8 text holding one JSON
// document, else nothing. Parsed once, in one linear pass: the export runs on
// the main thread, and a configuration can hold long lists.
std::optional<json> read_config(const fs::path& config_path) {
  auto text = read_small_file(config_path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_config_text(*text);
}

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::create(const fs::path& path) {
  // Created now so that a folder that cannot take it fails here, as a create
  // failure. A file of that name is replaced: removed (a link goes, not what
  // it names), then created afresh, private, failing if anything was planted
  // meanwhile.
  std::error_code ec;
  fs::remove(path, ec);
  if (auto file = platform::os::open_file(
          path, {.access = platform::os::OpenOptions::Access::Write, .exclusive = true});
      !file) {
    return std::unexpected(fmt::format("create zip: {}", file.error().text()));
  }
  return ZipArchive(path);
}

void ZipArchive::add_bytes(std::string_view name, std::string_view bytes,
                           const ZipEntryOptions& options) {
  if (open_) pending_.push_back({std::string(name), options, std::string(bytes)});
}

void ZipArchive::add_file(std::string_view name, const fs::path& path,
                          const ZipEntryOptions& options) {
  if (open_) pending_.push_back({std::string(name), options, path});
}

std::expected<void, std::string> ZipArchive::finish() {
  if (!open_) return std::unexpected("finish zip: the archive is already closed");
  open_ = false;
  const auto pending = std::exchange(pending_, {});
  // The file made by create(), written from the start; a link planted in its
  // place is not followed, and a vanished file or folder is an error.
  auto out = platform::os::open_file(
      path_, {.access = platform::os::OpenOptions::Access::Write, .truncate = true});
  if (!out) {
    return std::unexpected(fmt::format("finish zip: {}", out.error().text()));
  }
  ZipWriter writer(*out);
  for (const Pending& entry : pending) {
    const auto added = std::visit(
        [&](const auto& source) {
          if constexpr (std::is_same_v<std::decay_t<decltype(source)>, std::string>) {
            return writer.add_bytes(entry.name, source, entry.options);
          } else {
            return writer.add_file(entry.name, source, entry.options);
          }
        },
        entry.source);
    if (!added) return std::unexpected(fmt::format("finish zip: {}", added.error()));
  }
  if (auto finished = writer.finish(); !finished) {
    return std::unexpected(fmt::format("finish zip: {}", finished.error()));
  }
  if (auto closed = out->close(); !closed) {
    return std::unexpected(fmt::format("finish zip: {}", closed.error().text()));
  }
  return {};
}

fs::path bundle_output_dir() {
  const fs::path downloads = home_dir() / "Downloads";
  // Only the user's own: a Downloads folder someone else made (in a shared
  // fall-back home) would hand them the bundle.
  if (platform::os::is_own_directory(downloads)) return downloads;
  return config_dir();
}

void zip_add_bytes(ZipArchive& archive, std::string_view name, std::string_view bytes,
                   const ZipEntryOptions& options) {
  archive.add_bytes(name, bytes, options);
}

void zip_add_file(ZipArchive& archive, const ZipEntryOptions& options, const fs::path& path,
                  std::string_view name) {
  // Checked again when the archive is written; a file gone by then adds nothing.
  if (!is_regular_file_following_links(path)) return;
  archive.add_file(name, path, options);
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
  // Into a folder of the user's own that others cannot change, as every
  // folder the shell writes to.
  if (auto folder = open_app_folder(out_dir); !folder && folder.error().is_held_by_others()) {
    return std::unexpected(fmt::format("create zip: {}", folder.error().reason));
  }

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
  // The audit logs' folder is taken before the copy is redacted (a path can
  // look like a URL); the file is read once for both.
  std::optional<fs::path> queue_dir;
  if (auto doc = read_config(config_path)) {
    if (doc->is_object()) {
      const auto queue = doc->find("queue_path");
      if (queue != doc->end() && queue->is_string()) {
        queue_dir = path_parent(fs::path(queue->get<std::string>()));
      }
    }
    zip_add_bytes(*archive, "config.json", compact(redact_config(std::move(*doc))), options);
  }
  zip_add_file(*archive, options, config / std::string(kUsageStatsFileName), kUsageStatsFileName);
  zip_add_dir(*archive, options, log_dir(), "logs");
  zip_add_dir(*archive, options, crash_dir(), "crash");

  if (queue_dir) {
    for (const std::string_view name : {kAuditLogFileName, kAuditLogPreviousFileName}) {
      zip_add_file(*archive, options, *queue_dir / std::string(name), name);
    }
  }

  if (auto finished = archive->finish(); !finished) return std::unexpected(finished.error());
  log_shell_event("info", "bundle_exported", {{"by", kBundleProducer}});
  return out_path;
}

}  // namespace velmar::diagnostics
