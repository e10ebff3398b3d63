// Bytes handed to another process of ours as a descriptor: an anonymous
// memory file, close-on-exec, sealed so that neither side can change or cut
// it once it is handed over (the reader maps it without fearing a fault).
#pragma once

#include <string>
#include <string_view>

#include "platform/os/fd.h"

namespace velmar::platform::os {

// A sealed memory file holding `bytes`.
Result<UniqueFd> sealed_memory(std::string_view name, std::string_view bytes);

// All the bytes of the memory file `fd`, read from its start.
Result<std::string> read_memory(const UniqueFd& fd);

}  // namespace velmar::platform::os
