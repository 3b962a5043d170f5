#pragma once
#include <cstddef>

namespace vz {

// Overwrites n bytes with zeros in a way the compiler may not drop as a dead store.
void secure_zero(void* p, std::size_t n);

}  // namespace vz
