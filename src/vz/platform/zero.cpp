/*
 * Uses memset_s on macOS and explicit_bzero elsewhere; with n 0, p is not touched.
 */
#include "vz/platform/zero.hpp"

#include <cstring>

namespace vz {

void secure_zero(void* p, std::size_t n) {
  if (n == 0) return;
#if defined(__APPLE__)
  memset_s(p, n, 0, n);
#else
  explicit_bzero(p, n);
#endif
}

}  // namespace vz
