/*
 * Picks the name at compile time: any build not for Apple reports Linux.
 */
#include "vz/platform/name.hpp"

namespace vz {

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace vz
