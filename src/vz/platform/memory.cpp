/*
 * Sets two glibc malloc thresholds once per process; with another C library the call does nothing.
 */
#include "vz/platform/memory.hpp"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vz {

void keep_chunk_buffers() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
#endif
}

}  // namespace vz
