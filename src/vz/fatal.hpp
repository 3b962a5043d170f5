#pragma once
// Program errors: a broken invariant, a poisoned lock, an in-memory value that fails to encode.
// The process stops with a message naming the fault; there is nothing a caller could do about it.
#include <string_view>

namespace vz {

[[noreturn]] void fatal(std::string_view what);

}  // namespace vz
