/*
 * Wraps the dynamic loader's calls so that a failure comes back as its text, not as a null
 * pointer.
 */
#include "vz/platform/dynlib.hpp"

#if !defined(__APPLE__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE  // dlvsym
#endif
#include <dlfcn.h>

namespace vz {
namespace {

std::string loader_error(const char* fallback) {
  // dlerror() also clears the pending error, so it is called once and its text copied at once.
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<void*, std::string> open_library(const std::string& path) {
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return unexpected(loader_error("cannot open the library"));
  return lib;
}

Result<void*, std::string> library_symbol(void* library, const char* name, const char* version) {
  ::dlerror();  // clear an earlier failure, so the text below is this lookup's
#if defined(__APPLE__)
  (void)version;
  void* sym = ::dlsym(library, name);
#else
  void* sym = (version != nullptr && *version != '\0') ? ::dlvsym(library, name, version) : ::dlsym(library, name);
#endif
  // A symbol whose address is null counts as a failure too; if the loader then reports no error,
  // the fallback text names the symbol.
  if (sym == nullptr) return unexpected(loader_error((std::string("undefined symbol: ") + name).c_str()));
  return sym;
}

}  // namespace vz
