#pragma once
// The FUSE libraries the drive can be served through, what each platform offers of them, and
// the choice among them. The system is not linked against any of them: the chosen library is
// opened at run time by its fixed path (libfuse_api.hpp).
//
// macOS: FUSE-T, or macFUSE mounting through FSKit or through its kernel extension.
// Linux: the kernel FUSE module through libfuse 2 (libfuse.so.2) takes the place of macFUSE's
// kernel extension, under the same setting names; FSKit and FUSE-T are not installed there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz_vfs_fuse {

struct Platform;

// Answers whether a library file is present.
using FileProbe = std::function<bool(const std::string& path)>;

// A library file counts as present when its status can be read (links followed).
bool library_present(const std::string& path);

class Backend {
 public:
  enum Value : std::uint8_t { Auto = 0, FsKit = 1, FuseT = 2, Kext = 3 };

  constexpr Backend(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The backend a `fuse_backend` setting names: "auto", "fskit", "fuse-t" / "fuse_t" /
  // "fuset", "kext" / "kernel", with ASCII letter case ignored and nothing trimmed; none for
  // anything else, the empty text included.
  static std::optional<Backend> parse(std::string_view text);

  // The backends a mount with this choice tries, in order. Auto: each backend the platform
  // tries by itself whose library file `present` finds; any other backend: itself alone,
  // without a file test.
  std::vector<Backend> candidates(const Platform& platform, const FileProbe& present) const;
  std::vector<Backend> candidates() const;

 private:
  Value v_;
};

// What a platform says about one mountable backend.
struct BackendFacts {
  std::string_view display_name;  // "FUSE-T"
  std::string_view library;       // absolute path of its library file
  std::string advice;             // the error text of a mount through it that did not succeed
  std::string_view options;       // the default mount option string
  std::size_t table_bytes = 0;    // the size of the operation table given to the library
};

// The backends of one platform and its texts. Both platforms' tables exist everywhere, so each
// can be checked on any machine; this_platform() is the one that mounts.
struct Platform {
  // FsKit, FuseT or Kext.
  const BackendFacts& facts(Backend b) const;

  // The text shown when no FUSE library is installed at all.
  std::string no_driver;
  // What Auto tries, in order, when the backend's library file is present.
  std::vector<Backend> automatic;
  // libfuse on Linux refuses an empty "-o" value: an empty option string is then left out of
  // the argument vector.
  bool drops_empty_options = false;

  std::array<BackendFacts, 3> backends;  // FsKit, FuseT, Kext
};

const Platform& macos_platform();
const Platform& linux_platform();
const Platform& this_platform();

// Whether the library file of any backend the platform tries by itself is present.
bool driver_installed(const Platform& platform, const FileProbe& present);
bool driver_installed();

// "{display name} is not installed ({library} is missing). {no-driver text}"
std::string not_installed_text(Backend b, const Platform& platform);

// The folder "Vellozarn" in $HOME; none when HOME is not set. Creates nothing.
std::optional<std::filesystem::path> default_mount_point();

}  // namespace vz_vfs_fuse
