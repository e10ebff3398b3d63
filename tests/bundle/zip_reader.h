// Reads a zip archive back with an independent reader, Python's zipfile, so
// the archive is judged by a standard tool and not by the library that wrote it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmar::testing {

struct ZipEntry {
  std::string name;
  int method = -1;             // 8 = Deflate
  std::vector<int> date_time;  // year, month, day, hour, minute, second (central directory)
  int local_time = -1;         // raw DOS time and date of the local header
  int local_date = -1;
  unsigned mode = 0;  // upper half of the external attributes
  int system = -1;    // 3 = Unix
  std::string extra;  // hex of the central directory's extra field
  std::string data;
  // The stored Deflate stream equals zlib's at level 6 (and differs from 1 and 9).
  bool level6 = false;
  bool level1 = false;
  bool level9 = false;
};

struct ZipListing {
  std::vector<ZipEntry> entries;
  std::string error;  // the reader's complaint; empty when the archive is sound

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  const ZipEntry* find(const std::string& name) const {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }
};

inline constexpr const char* kZipReaderScript = R"PY(
import json, sys, zipfile, zlib

def deflate(data, level, mem):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, mem)
    return c.compress(data) + c.flush()

out = {"entries": [], "error": ""}
try:
    with zipfile.ZipFile(sys.argv[1]) as zf:
        bad = zf.testzip()
        if bad is not None:
            out["error"] = "bad CRC in " + bad
        for info in zf.infolist():
            data = zf.read(info)
            with open(sys.argv[1], "rb") as f:
                f.seek(info.header_offset)
                h = f.read(30)
                n = int.from_bytes(h[26:28], "little")
                m = int.from_bytes(h[28:30], "little")
                f.seek(info.header_offset + 30 + n + m)
                raw = f.read(info.compress_size)
            same = lambda level: any(raw == deflate(data, level, mem) for mem in (8, 9))
            out["entries"].append({
                "name": info.filename,
                "method": info.compress_type,
                "date_time": list(info.date_time),
                "local_time": int.from_bytes(h[10:12], "little"),
                "local_date": int.from_bytes(h[12:14], "little"),
                "mode": info.external_attr >> 16,
                "system": info.create_system,
                "extra": info.extra.hex(),
                "data": data.hex(),
                "level6": same(6), "level1": same(1), "level9": same(9),
            })
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

inline std::string hex_decode(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline ZipListing read_zip(const std::filesystem::path& archive) {
  TempDir scratch("velmar-zip-reader");
  const auto script = scratch.write("read_zip.py", kZipReaderScript);
  // Debian's interpreter when present: a version manager's shim adds seconds per call.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = python + " '" + script.string() + "' '" + archive.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run python3");
  std::string output;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ::pclose(pipe);
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  ZipListing listing;
  if (doc.is_discarded()) {
    listing.error = "reader gave no JSON: " + output;
    return listing;
  }
  listing.error = doc.value("error", "");
  for (const auto& e : doc["entries"]) {
    ZipEntry entry;
    entry.name = e["name"];
    entry.method = e["method"];
    entry.date_time = e["date_time"].get<std::vector<int>>();
    entry.local_time = e["local_time"];
    entry.local_date = e["local_date"];
    entry.mode = e["mode"];
    entry.system = e["system"];
    entry.extra = e["extra"];
    entry.data = hex_decode(e["data"]);
    entry.level6 = e["level6"];
    entry.level1 = e["level1"];
    entry.level9 = e["level9"];
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace velmar::testing
