#pragma once
// The libfuse 2 high-level interface as the adapter uses it: the seven entry points resolved
// from the loaded library, the argument vector and the operation table handed to it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vz/result.hpp"
#include "vz_vfs_fuse/backend.hpp"

namespace vz_vfs_fuse::libfuse {

// libfuse's `struct fuse_args`.
struct FuseArgs {
  int argc = 0;
  char** argv = nullptr;  // null-terminated
  int allocated = 0;      // non-zero when the library allocated argv
};

// The entry points, with the C calling convention of libfuse 2. `fuse` is the library's
// `struct fuse*`, `chan` its `struct fuse_chan*`; both are opaque here.
struct Api {
  void* (*mount)(const char* mount_point, FuseArgs* args) = nullptr;  // channel, null on failure
  void* (*new_fs)(void* chan, FuseArgs* args, const void* ops, std::size_t ops_bytes, void* user) = nullptr;
  int (*loop_mt)(void* fuse) = nullptr;  // serves requests until the loop ends
  void (*exit)(void* fuse) = nullptr;    // asks a running loop to end
  void (*unmount)(const char* mount_point, void* chan) = nullptr;
  void (*destroy)(void* fuse) = nullptr;
  void (*opt_free_args)(FuseArgs* args) = nullptr;

  // Opens the library at `path` (it stays loaded for the rest of the process, whatever happens
  // next) and resolves fuse_mount, fuse_new, fuse_loop_mt, fuse_exit, fuse_unmount,
  // fuse_destroy and fuse_opt_free_args, in this order. "{path}: {the loader's text}" for the
  // first failure; the names after it are not looked up.
  static vz::Result<Api, std::string> load(const std::string& path);
};

// The operation table: 58 pointer-sized slots, libfuse 2.9's 45 followed by macFUSE's 13.
// The library reads as many bytes of it as the backend's table size says. Slot 38 is not a
// pointer but libfuse's word of flag bits.
class OpTable {
 public:
  static constexpr std::size_t kSlots = 58;
  // The slots this system fills (the others stay null).
  enum Slot : std::size_t {
    kGetattr = 0, kReadlink = 1, kMknod = 3, kMkdir = 4, kUnlink = 5, kRmdir = 6, kSymlink = 7, kRename = 8,
    kLink = 9, kChmod = 10, kChown = 11, kTruncate = 12, kOpen = 14, kRead = 15, kWrite = 16, kStatfs = 17,
    kFlush = 18, kRelease = 19, kFsync = 20, kSetxattr = 21, kGetxattr = 22, kListxattr = 23, kRemovexattr = 24,
    kReaddir = 26, kAccess = 31, kCreate = 32, kFtruncate = 33, kFgetattr = 34, kUtimens = 36, kFlags = 38,
    // macFUSE only
    kSetBackupTime = 52, kSetChangeTime = 53, kSetCreationTime = 54, kChflags = 55,
  };
  // Bits of the flag word: libfuse may call utimens with one of the two times left unchanged.
  static constexpr std::uint32_t kFlagUtimeOmitOk = 1u << 2;

  template <class F>
  void set(Slot slot, F* fn) {
    static_assert(sizeof(fn) == sizeof(void*));
    std::memcpy(&slots_[slot], &fn, sizeof fn);
  }
  void set_flags(std::uint32_t flags) {
    slots_[kFlags] = nullptr;
    std::memcpy(&slots_[kFlags], &flags, sizeof flags);
  }
  bool filled(Slot slot) const { return slots_[slot] != nullptr; }
  const void* data() const { return slots_.data(); }

 private:
  std::array<void*, kSlots> slots_{};
};
static_assert(sizeof(OpTable) == 464);

// The mount option string for a backend: $VELLOZARN_FUSE_OPTIONS when it is set to valid
// UTF-8 (even when empty), else the platform's default for the backend.
std::string options(Backend b, const Platform& platform);

// An argument vector ("vellozarn", "-o", options) whose strings it owns. With an empty option
// string on a platform that drops it, the vector is "vellozarn" alone.
class ArgVector {
 public:
  ArgVector(const std::string& options, const Platform& platform);
  ArgVector(const ArgVector&) = delete;
  ArgVector& operator=(const ArgVector&) = delete;

  // The vector to hand to the library; valid while this object lives.
  FuseArgs* args() { return &args_; }
  std::vector<std::string> strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  FuseArgs args_;
};

}  // namespace vz_vfs_fuse::libfuse
