/*
 * Holds the fixed facts about each FUSE backend on macOS and Linux and picks the ones a mount
 * should try. A setting's text is parsed to a backend; an automatic choice is then narrowed to the
 * platform's own list by probing for library files, while a named backend goes through untested.
 * The two platform tables are built once, on first use, and only read afterwards. Library lookups,
 * error texts and the driver test all read these tables through one accessor, so the order of
 * their entries matters.
 */
#include "vz_vfs_fuse/backend.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "vz/fatal.hpp"

// The absolute path of libfuse.so.2, found when the build is configured.
#ifndef VZ_LIBFUSE_PATH
#define VZ_LIBFUSE_PATH "/usr/lib/libfuse.so.2"
#endif

namespace vz_vfs_fuse {
namespace {

constexpr std::string_view kFuseTAddress = "https://www.fuse-t.org";
constexpr std::string_view kMacFuseAddress = "https://macfuse.github.io";
constexpr std::string_view kMacFuseLibrary = "/usr/local/lib/libfuse.2.dylib";
constexpr std::string_view kFuseTLibrary = "/usr/local/lib/libfuse-t.dylib";

// libfuse 2.9's operation table is 45 pointer-sized slots; macFUSE appends 13 of its own.
constexpr std::size_t kLibfuseTableBytes = 360;
// With 8-byte pointers, 45 + 13 = 58 slots make 464 bytes, against 45 * 8 = 360 for the plain
// table.
constexpr std::size_t kMacFuseTableBytes = 464;

// The parts are only viewed during the call; the result owns its text, so parts may be
// temporaries.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

BackendFacts macos_fskit() {
  return {"macFUSE (FSKit)", kMacFuseLibrary,
          "macFUSE could not mount through FSKit. Enable its file system extension in System Settings > General > "
          "Login Items & Extensions > File System Extensions, then unlock again. FSKit needs macOS 15.4 or later.",
          "fsname=vellozarn,volname=Vellozarn,noappledouble,backend=fskit", kMacFuseTableBytes};
}

BackendFacts macos_fuse_t() {
  return {"FUSE-T", kFuseTLibrary,
          cat({"FUSE-T could not mount the drive. Check that FUSE-T is installed (", kFuseTAddress,
               ") and that the mount point is not in use."}),
          "fsname=vellozarn,volname=Vellozarn,noattrcache", kLibfuseTableBytes};
}

Platform make_macos() {
  Platform p;
  p.no_driver = cat({"Vellozarn needs a FUSE driver to mount its drive. Install FUSE-T (", kFuseTAddress,
                     "), which needs nothing approved, or macFUSE (", kMacFuseAddress, "), then unlock again."});
  // The kernel extension is left out, so on macOS it is tried only when the setting names it. Its
  // library file is the one FSKit uses, so the file alone cannot tell the two apart.
  p.automatic = {Backend::FsKit, Backend::FuseT};
  // The order must be FsKit, FuseT, Kext, because facts() picks entries by fixed index.
  p.backends = {macos_fskit(), macos_fuse_t(),
                BackendFacts{"macFUSE (kernel extension)", kMacFuseLibrary,
                             "macFUSE could not mount with its kernel extension. Allow it in System Settings > "
                             "Privacy & Security (on Apple silicon this needs a restart into Recovery mode), or set "
                             "`fuse_backend` to `auto`.",
                             "fsname=vellozarn,volname=Vellozarn,noappledouble", kMacFuseTableBytes}};
  return p;
}

// Linux knows none of the macOS mount options. "subtype" makes the mount's type
// "fuse.vellozarn"; big_writes lets the kernel send writes larger than 4 KiB; atomic_o_trunc
// hands O_TRUNC to the open, so ">" empties and rewrites a file as one version.
constexpr std::string_view kLinuxOptions = "fsname=vellozarn,subtype=vellozarn,big_writes,atomic_o_trunc";

Platform make_linux() {
  Platform p;
  p.no_driver =
      "Vellozarn needs a FUSE driver to mount its drive. Install the packages libfuse2 and fuse, then unlock again.";
  // Kext stands for the kernel's own FUSE here, and is the one backend tried without being named.
  p.automatic = {Backend::Kext};
  p.drops_empty_options = true;
  // These two entries keep their macOS names and library paths, so that naming one of them on
  // Linux still gives a not-installed text with the file it lacks. Only the options and the table
  // size are replaced by the Linux ones.
  BackendFacts fskit = macos_fskit();
  BackendFacts fuse_t = macos_fuse_t();
  fskit.options = fuse_t.options = kLinuxOptions;
  fskit.table_bytes = kLibfuseTableBytes;
  p.backends = {fskit, fuse_t,
                BackendFacts{"libfuse (kernel FUSE)", VZ_LIBFUSE_PATH,
                             "libfuse could not mount the drive. Check that /dev/fuse is usable and that the mount "
                             "point is not in use.",
                             kLinuxOptions, kLibfuseTableBytes}};
  return p;
}

// Works without the locale and leaves bytes from 0x80 up alone, so a multi-byte character can't
// turn into a letter of a setting name.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool library_present(const std::string& path) {
  struct stat st;
  // Any failure of stat counts as absent, a path that may not be searched as well as a missing
  // file.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<Backend> Backend::parse(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "auto") return Backend::Auto;
  if (lower == "fskit") return Backend::FsKit;
  if (lower == "fuse-t" || lower == "fuse_t" || lower == "fuset") return Backend::FuseT;
  if (lower == "kext" || lower == "kernel") return Backend::Kext;
  return std::nullopt;
}

std::vector<Backend> Backend::candidates(const Platform& platform, const FileProbe& present) const {
  // A named backend is returned even when its library is missing, so the caller gets a candidate
  // to report on instead of an empty list.
  if (v_ != Auto) return {*this};
  std::vector<Backend> out;
  // The platform's order is kept. An empty result means that no library of the list was found.
  for (Backend b : platform.automatic)
    if (present(std::string(platform.facts(b).library))) out.push_back(b);
  return out;
}

std::vector<Backend> Backend::candidates() const { return candidates(this_platform(), library_present); }

const BackendFacts& Platform::facts(Backend b) const {
  switch (b) {
    case Backend::FsKit: return backends[0];
    case Backend::FuseT: return backends[1];
    case Backend::Kext: return backends[2];
    case Backend::Auto: break;
  }
  // Auto is a choice and has no entry of its own; callers must resolve it through candidates()
  // first.
  vz::fatal("no backend facts for Auto");
}

const Platform& macos_platform() {
  // Built on the first call, with initialisation that C++ makes thread-safe, and kept until the
  // program ends, so callers may hold references and pointers to it.
  static const Platform p = make_macos();
  return p;
}

const Platform& linux_platform() {
  static const Platform p = make_linux();
  return p;
}

const Platform& this_platform() {
#if defined(__APPLE__)
  return macos_platform();
#else
  return linux_platform();
#endif
}

bool driver_installed(const Platform& platform, const FileProbe& present) {
  // Asks about the automatic list whatever backend is set, so a named backend may be missing while
  // this is true.
  for (Backend b : platform.automatic)
    if (present(std::string(platform.facts(b).library))) return true;
  return false;
}

bool driver_installed() { return driver_installed(this_platform(), library_present); }

std::string not_installed_text(Backend b, const Platform& platform) {
  const BackendFacts& f = platform.facts(b);
  // For FuseT on Linux this names the macOS library path and then gives the Linux install advice.
  return cat({f.display_name, " is not installed (", f.library, " is missing). ", platform.no_driver});
}

std::optional<std::filesystem::path> default_mount_point() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / "Vellozarn";
}

}  // namespace vz_vfs_fuse
