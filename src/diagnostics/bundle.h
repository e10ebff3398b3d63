// The diagnostics bundle: one zip archive for support with a manifest, a
// description of the system, the redacted configuration, the usage statistics,
// the log and crash directories' files and the backend's audit logs.
//
// Packed files are streamed into the archive while it is written, never read
// whole into memory, so memory stays flat however large a log has grown: one
// Deflate state and one pair of buffers serve every entry of an archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/redaction.h"

namespace velmar::diagnostics {

// Names the shell as the bundle's producer (manifest and "bundle_exported").
inline constexpr std::string_view kBundleProducer = "velmar-shell";
inline constexpr std::string_view kBundleFilePrefix = "velmar-logs-";
inline constexpr std::string_view kBundleFileSuffix = ".zip";
inline constexpr std::string_view kBundleMachine = "x86_64";
inline constexpr std::string_view kBundlePlatform = "linux";
inline constexpr int kBundleSchema = 1;
inline constexpr std::string_view kUsageStatsFileName = "usage-stats.json";
inline constexpr std::string_view kAuditLogFileName = "audit.log";
inline constexpr std::string_view kAuditLogPreviousFileName = "audit.log.1";
// Holds the backend's live bearer token (application-data directory).
inline constexpr std::string_view kBackendRuntimeFileName = "backend-runtime.json";

// How every entry is stored: Deflate, a fixed DOS time and a regular file's mode.
struct ZipEntryOptions {
  int level = 6;
  // 1980-01-01 00:00:00, the earliest DOS time: no real time stamps leak out.
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;
  // S_IFREG | 0644, in the upper half of the Unix external attributes.
  std::uint32_t unix_mode = 0100644;
};

// An archive being built. Entries are written in the order they were added
// when the archive is finished; until then packed files are only named.
class ZipArchive {
 public:
  // Creates (or truncates) the file at once, so a folder that cannot take it
  // fails here. Error: "create zip: {}".
  static std::expected<ZipArchive, std::string> create(const std::filesystem::path& path);

  ZipArchive(ZipArchive&& other) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() = default;  // an archive that was not finished stays empty

  // Writes the archive. Entries whose file vanished or failed to read since
  // they were added are left out. Error: "finish zip: {}" (the archive is
  // then discarded).
  std::expected<void, std::string> finish();

  // Entries to be written by finish(), in this order.
  void add_bytes(std::string_view name, std::string_view bytes, const ZipEntryOptions& options);
  void add_file(std::string_view name, const std::filesystem::path& path,
                const ZipEntryOptions& options);

 private:
  struct Pending {
    std::string name;
    ZipEntryOptions options;
    std::variant<std::string, std::filesystem::path> source;
  };
  explicit ZipArchive(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::vector<Pending> pending_;
  bool open_ = true;
};

// The archive in the home directory's Downloads folder (else the config
// directory), named after the current UTC second; replaces a file of that name.
// Errors: "create zip: {}", "finish zip: {}". Logs "bundle_exported" on success.
std::expected<std::filesystem::path, std::string> write_diagnostics_bundle();

// Where the next bundle goes: home_dir()/Downloads when that is a directory,
// else config_dir().
std::filesystem::path bundle_output_dir();

// Adds `bytes` as entry `name`; failures are ignored.
void zip_add_bytes(ZipArchive& archive, std::string_view name, std::string_view bytes,
                   const ZipEntryOptions& options);

// Adds the file at `path` as entry `name` when it is a readable regular file,
// else nothing. The bytes are streamed when the archive is finished.
void zip_add_file(ZipArchive& archive, const ZipEntryOptions& options,
                  const std::filesystem::path& path, std::string_view name);

// Adds the regular files directly inside `dir` as "{prefix}/{name}", sorted by
// name bytes. Sub-directories, symbolic links, names that are not valid UTF-8
// and secret-bearing files (is_secret_file_name) are skipped.
void zip_add_dir(ZipArchive& archive, const ZipEntryOptions& options,
                 const std::filesystem::path& dir, std::string_view prefix);

// Files never packed from the log or crash directories, for when one of them
// is also the config or application-data directory: the MCP token file, the
// unredacted configuration and its backups, the backend's runtime file.
bool is_secret_file_name(std::string_view name);

}  // namespace velmar::diagnostics
