// Callbacks that answer without running a body. The library calls them on its worker threads;
// they take no lock and touch no state, except op_link, which reads the active backend.
#define FUSE_USE_VERSION 26
#include <errno.h>
#include <fuse.h>

#include <cstdint>
#include <type_traits>

#include "vz_vfs_fuse/libfuse_ops.hpp"
#include "vz_vfs_fuse/libfuse_files.hpp"
#include "vz_vfs_fuse/libfuse_names.hpp"
#include "vz_vfs_fuse/libfuse_state.hpp"
#include "vz_vfs_fuse/libfuse_view.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

// macOS has ENOATTR for a missing extended attribute; Linux answers ENODATA.
#if defined(ENOATTR)
constexpr int kNoAttr = ENOATTR;
#else
constexpr int kNoAttr = ENODATA;
#endif

// FUSE-T's NFS transport expects EPERM for a refused hard link; the others ENOTSUP.
int op_link(const char*, const char*) noexcept {
  auto st = state();
  if (st && (*st)->backend == Backend::FuseT) return -EPERM;
  return -ENOTSUP;
}

int op_listxattr(const char*, char*, size_t) noexcept { return 0; }
int op_removexattr(const char*, const char*) noexcept { return -kNoAttr; }
int op_set_time(const char*, struct fuse_file_info*) noexcept { return 0; }  // flush

#if defined(__APPLE__)
int op_setxattr(const char*, const char*, const char*, size_t, int, uint32_t) noexcept { return 0; }
int op_getxattr(const char*, const char*, char*, size_t, uint32_t) noexcept { return -kNoAttr; }
int op_set_macos_time(const char*, const struct timespec*) noexcept { return 0; }
int op_chflags(const char*, uint32_t) noexcept { return 0; }
#else
int op_setxattr(const char*, const char*, const char*, size_t, int) noexcept { return 0; }
// ENOSYS rather than ENODATA: the kernel then stops asking (it queries "security.capability"
// before every write) and answers EOPNOTSUPP itself; nothing ever reads back either way.
int op_getxattr(const char*, const char*, char*, size_t) noexcept { return -ENOSYS; }

// The slots' types must be the library's own.
#define VZ_SAME_TYPE(member, fn) \
  static_assert(std::is_convertible_v<decltype(&fn), decltype(fuse_operations::member)>, #member)
VZ_SAME_TYPE(link, op_link);
VZ_SAME_TYPE(setxattr, op_setxattr);
VZ_SAME_TYPE(getxattr, op_getxattr);
VZ_SAME_TYPE(listxattr, op_listxattr);
VZ_SAME_TYPE(removexattr, op_removexattr);
VZ_SAME_TYPE(flush, op_set_time);
#undef VZ_SAME_TYPE
static_assert(sizeof(struct fuse_operations) == 360);
#endif

}  // namespace

OpTable operations() {
  OpTable t;
  add_view_operations(t);
  add_file_operations(t);
  add_name_operations(t);
  t.set(OpTable::kLink, &op_link);
  t.set(OpTable::kSetxattr, &op_setxattr);
  t.set(OpTable::kGetxattr, &op_getxattr);
  t.set(OpTable::kListxattr, &op_listxattr);
  t.set(OpTable::kRemovexattr, &op_removexattr);
  t.set(OpTable::kFlush, &op_set_time);
#if defined(__APPLE__)
  t.set(OpTable::kSetBackupTime, &op_set_macos_time);
  t.set(OpTable::kSetChangeTime, &op_set_macos_time);
  t.set(OpTable::kSetCreationTime, &op_set_macos_time);
  t.set(OpTable::kChflags, &op_chflags);
#else
  // Without this flag libfuse drops a change of one time alone (touch -m).
  t.set_flags(OpTable::kFlagUtimeOmitOk);
#endif
  return t;
}

}  // namespace vz_vfs_fuse::libfuse
