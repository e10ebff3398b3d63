// How the C allocator keeps large blocks.
#pragma once

namespace velmar::platform::os {

// Blocks from 1 MiB on get mappings of their own, returned to the system when
// freed. glibc otherwise raises that threshold to the size of the largest
// block freed so far (up to 32 MiB); a relay thread growing its buffer for an
// answer of tens of megabytes then left the smaller steps in its heap, whose
// free top is never handed back, more with each answer.
void map_large_blocks();

}  // namespace velmar::platform::os
