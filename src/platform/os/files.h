// File operations the shell needs with guarantees the standard streams do not give.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmar::platform::os {

// Appends `bytes` to `path` (created when missing, mode 0644) with a single
// append-mode write, so that concurrent writers never interleave inside it.
// Returns false on any failure.
bool append_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmar::platform::os
