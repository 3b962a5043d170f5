#pragma once
// Loading a shared library at run time and finding its functions.
#include <string>

#include "vz/result.hpp"

namespace vz {

// Opens the library at `path` with lazy binding and its symbols kept local. It is never closed:
// it stays loaded for the rest of the process, and opening it again gives the same library.
// The dynamic loader's description of the failure otherwise.
Result<void*, std::string> open_library(const std::string& path);

// The address of the function `name` in an opened library. Where the platform versions its
// symbols (Linux), a non-empty `version` asks for exactly that version of it; elsewhere the
// version is ignored. The dynamic loader's description of the failure otherwise.
Result<void*, std::string> library_symbol(void* library, const char* name, const char* version);

}  // namespace vz
