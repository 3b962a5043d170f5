#pragma once
#include <string_view>

namespace vz {

// The operating system this program runs on, as the system names it to other devices: "macos"
// or "linux".
std::string_view platform_name();

}  // namespace vz
