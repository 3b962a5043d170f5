#include "vz/platform/volumes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace vz {
namespace {

namespace fs = std::filesystem;

#ifndef __APPLE__
// The login name of the effective user; $USER when the user database does not name it.
std::string user_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  const char* env = std::getenv("USER");
  return env != nullptr ? env : "";
}
#endif

}  // namespace

std::vector<fs::path> volume_roots() {
#ifdef __APPLE__
  return {"/Volumes"};
#else
  std::vector<fs::path> roots;
  const std::string user = user_name();
  // A name that could leave the folder is no user's folder.
  if (!user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos) {
    roots.push_back(fs::path("/media") / user);
    roots.push_back(fs::path("/run/media") / user);
  }
  roots.emplace_back("/media");
  return roots;
#endif
}

std::vector<fs::path> volume_entries(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace vz
