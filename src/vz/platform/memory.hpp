#pragma once
// How the C library keeps the memory of large buffers.

namespace vz {

// Chunk-sized buffers (256 KiB to 4 MiB) pass through the process on several threads at a time.
// With the C library's defaults their memory goes back to the system as they leave, and every new
// one then faults in fresh zeroed pages, which costs more than what is done with its bytes.
// After the first call, buffers below 8 MiB are kept on the heap and reused, and free memory at
// the top of a heap is given back only past 64 MiB. Later calls do nothing.
void keep_chunk_buffers();

}  // namespace vz
