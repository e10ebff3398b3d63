// Reading a whole file as bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmar {

// The file's bytes, or nothing when it cannot be opened or read (a directory included).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace velmar
