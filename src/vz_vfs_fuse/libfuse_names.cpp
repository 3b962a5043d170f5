// Callbacks that create, remove and move names. Each runs on a library worker thread, blocks it
// until its body (run on the runtime) answers, and catches everything: the library is C.
#define FUSE_USE_VERSION 26
#include "vz_vfs_fuse/libfuse_names.hpp"

#include <errno.h>
#include <fuse.h>
#include <sys/stat.h>

#include <type_traits>

#include "vz_vfs_fuse/libfuse_bridge.hpp"
#include "vz_vfs_fuse/libfuse_resolve.hpp"
#include "vz_vfs_fuse/libfuse_view.hpp"

namespace vz_vfs_fuse::libfuse {

using vz_vfs::VfsError;
using vz_vfs::VfsResult;

namespace {

// The shape every callback here shares: the state, the path converted, the virtual file
// refused when `refuse_virtual`, then the body on the runtime; 0 or the negated error number.
template <class Body>
int name_callback(std::string_view name, const char* path, bool refuse_virtual, Body body) noexcept {
  const TraceStart t0 = trace_start();
  return guarded(name, t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (refuse_virtual && *p == kVirtualFilePath) return -EACCES;
    // The inner lambda is not a coroutine: it only calls `body`, and the coroutine that comes back
    // holds its own copies of the view pointer and the path in by-value parameters. It therefore
    // needs neither this lambda's captures nor the library's `path` buffer once it has started.
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p), body] { return body(vfs, p); });
    return r ? 0 : -r.error();
  });
}

using VfsPtr = std::shared_ptr<vz_vfs::Vfs>;

// `at` pairs the parent's inode with the final name: "/docs/a" gives the inode of "/docs" and "a".
// The parameters are taken by value because the coroutine can suspend, and references could dangle
// by the time it resumes. What the view returns for the new folder is dropped, since the callback
// answers with a status alone.
asio::awaitable<VfsResult<void>> mkdir_path(VfsPtr vfs, std::string path, std::uint32_t mode) {
  auto at = co_await parent_of(vfs, std::move(path));
  if (!at) co_return vz::unexpected(std::move(at).error());
  auto made = co_await vfs->mkdir(at->first, std::move(at->second), mode);
  if (!made) co_return vz::unexpected(std::move(made).error());
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<void>> symlink_path(VfsPtr vfs, std::string path, std::string target) {
  auto at = co_await parent_of(vfs, std::move(path));
  if (!at) co_return vz::unexpected(std::move(at).error());
  auto made = co_await vfs->symlink(at->first, std::move(at->second), std::move(target));
  if (!made) co_return vz::unexpected(std::move(made).error());
  co_return VfsResult<void>{};
}

asio::awaitable<VfsResult<void>> unlink_path(VfsPtr vfs, std::string path) {
  auto at = co_await parent_of(vfs, std::move(path));
  if (!at) co_return vz::unexpected(std::move(at).error());
  // The view's result is already a plain success or error, so it is passed on unchanged.
  co_return co_await vfs->unlink(at->first, std::move(at->second));
}

asio::awaitable<VfsResult<void>> rmdir_path(VfsPtr vfs, std::string path) {
  auto at = co_await parent_of(vfs, std::move(path));
  if (!at) co_return vz::unexpected(std::move(at).error());
  co_return co_await vfs->rmdir(at->first, std::move(at->second));
}

// 0, or EXDEV for a rename across containers (the view's own error has no number of its own).
asio::awaitable<VfsResult<int>> rename_paths(VfsPtr vfs, std::string from, std::string to) {
  // The source is resolved first, so when both parents fail to resolve, the caller gets the
  // source's error.
  auto src = co_await parent_of(vfs, std::move(from));
  if (!src) co_return vz::unexpected(std::move(src).error());
  auto dst = co_await parent_of(vfs, std::move(to));
  if (!dst) co_return vz::unexpected(std::move(dst).error());
  auto r = co_await vfs->rename(src->first, std::move(src->second), dst->first, std::move(dst->second));
  if (r) co_return 0;
  // The whole error value is compared, text included, so this must keep using the view's own
  // constant. The number travels as a success value; any other error leaves as a VfsError.
  if (r.error() == VfsError::other(std::string(vz_vfs::Vfs::kAcrossContainers))) co_return EXDEV;
  co_return vz::unexpected(std::move(r).error());
}

int op_mkdir(const char* path, mode_t mode) noexcept {
  const auto m = static_cast<std::uint32_t>(mode);
  return name_callback("mkdir", path, false, [m](VfsPtr vfs, std::string p) { return mkdir_path(vfs, p, m); });
}

int op_unlink(const char* path) noexcept {
  // `true` answers EACCES for the virtual file before the view is asked.
  return name_callback("unlink", path, true, [](VfsPtr vfs, std::string p) { return unlink_path(vfs, p); });
}

int op_rmdir(const char* path) noexcept {
  return name_callback("rmdir", path, false, [](VfsPtr vfs, std::string p) { return rmdir_path(vfs, p); });
}

// The link's target comes first, converted like a path.
int op_symlink(const char* target, const char* path) noexcept {
  // Written out instead of using name_callback, which converts one path only.
  const TraceStart t0 = trace_start();
  return guarded("symlink", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    // The target is converted but never resolved to an inode, so a relative or dangling one such
    // as "../x" is stored as given.
    auto t = text(target);
    if (!t) return -t.error();
    auto p = text(path);
    if (!p) return -p.error();
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p), t = std::move(*t)] { return symlink_path(vfs, p, t); });
    return r ? 0 : -r.error();
  });
}

int op_rename(const char* from, const char* to) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("rename", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto a = text(from);
    if (!a) return -a.error();
    auto b = text(to);
    if (!b) return -b.error();
    // Both sides are checked: the virtual file can be neither moved away nor replaced by another
    // file.
    if (*a == kVirtualFilePath || *b == kVirtualFilePath) return -EACCES;
    auto r = run(**s, [vfs = (*s)->vfs, a = std::move(*a), b = std::move(*b)] { return rename_paths(vfs, a, b); });
    // A successful run still carries a number: 0 stays 0, while EXDEV becomes -EXDEV, the sign the
    // library expects for errors.
    return r ? -*r : -r.error();
  });
}

#if !defined(__APPLE__)
// Checks each callback against the member of the same name in fuse.h, so a wrong signature stops
// the build. Convertibility is tested, not sameness, because the callbacks are noexcept and the
// library's pointer types are not.
#define VZ_SAME_TYPE(member, fn) \
  static_assert(std::is_convertible_v<decltype(&fn), decltype(fuse_operations::member)>, #member)
VZ_SAME_TYPE(mkdir, op_mkdir);
VZ_SAME_TYPE(unlink, op_unlink);
VZ_SAME_TYPE(rmdir, op_rmdir);
VZ_SAME_TYPE(symlink, op_symlink);
VZ_SAME_TYPE(rename, op_rename);
#undef VZ_SAME_TYPE
#endif

}  // namespace

// Slot and function are paired by hand here. op_unlink and op_rmdir have the same signature, so no
// type check would notice the two being swapped.
void add_name_operations(OpTable& t) {
  t.set(OpTable::kMkdir, &op_mkdir);
  t.set(OpTable::kUnlink, &op_unlink);
  t.set(OpTable::kRmdir, &op_rmdir);
  t.set(OpTable::kSymlink, &op_symlink);
  t.set(OpTable::kRename, &op_rename);
}

}  // namespace vz_vfs_fuse::libfuse
