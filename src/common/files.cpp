#include "common/files.h"

#include <fstream>
#include <iterator>

namespace velmar {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Reading a directory opened as a file throws from inside the stream buffer.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmar
