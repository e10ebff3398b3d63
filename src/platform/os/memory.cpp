#include "platform/os/memory.h"

#include <malloc.h>

namespace velmar::platform::os {

void map_large_blocks() {
  // A fixed threshold also turns glibc's raising of it off.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace velmar::platform::os
