/*
 * Writes the message to standard error, flushes it, then aborts the process.
 */
#include "vz/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vz {

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vz
