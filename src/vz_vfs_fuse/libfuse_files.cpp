// Callbacks that reach a file's content: open, create, mknod, read, write, fsync, release, size changes, and
// the permission bits and modification time. Each runs on a library worker thread, blocks it
// until its body (run on the runtime) answers, and catches everything: the library is C.
#define FUSE_USE_VERSION 26
#include "vz_vfs_fuse/libfuse_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "vz_vfs_fuse/libfuse_bridge.hpp"
#include "vz_vfs_fuse/libfuse_resolve.hpp"
#include "vz_vfs_fuse/libfuse_view.hpp"

namespace vz_vfs_fuse::libfuse {

using vz_vfs::VfsResult;

namespace {

// The most one read or write hands to its body.
constexpr std::uint64_t kMaxTransferBytes = (1ull << 31) - 1;

// The body of an open: the object the path names opened through a new handle; a writable
// handle empties the file first when the flags ask for it. A failed truncation leaves no handle.
asio::awaitable<VfsResult<std::uint64_t>> open_existing(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path,
                                                        int flags) {
  // Vfs calls take an inode, so the path is resolved first; the size that comes with it decides
  // below whether there is anything to cut.
  auto a = co_await resolve(vfs, std::move(path));
  if (!a) co_return vz::unexpected(std::move(a).error());
  const bool write = open_writes(flags);
  // The open comes before the truncation, so a refused open leaves the content as it was.
  auto fh = co_await vfs->open(a->ino, write);
  if (!fh) co_return fh;
  // O_TRUNC counts only together with write access, and a file that is already empty is not
  // truncated again.
  if (write && open_truncates(flags) && a->size != 0) {
    auto cut = co_await vfs->truncate(a->ino, 0);
    if (!cut) {
      (void)co_await vfs->release(*fh);
      co_return vz::unexpected(std::move(cut).error());
    }
  }
  co_return fh;
}

// The handle stored in fi->fh is what read, write, release and fsync get back later; they ignore
// the path. Errors travel as positive errno values and are negated here, as libfuse expects.
int op_open(const char* path, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("open", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (fi == nullptr) return -EINVAL;
    // The virtual file is answered here without asking the Vfs. Its handle is the marker
    // kEmptyHandle, which the handle-based callbacks test for before they call the Vfs.
    if (*p == kVirtualFilePath) {
      if (open_writes(fi->flags)) return -EACCES;
      fi->fh = kEmptyHandle;
      return 0;
    }
    // The lambda owns its captures, and open_existing takes its parameters by value, so the
    // coroutine keeps its own copies in its frame and does not depend on the lambda or on the
    // caller's path buffer.
    auto fh = run(**s, [vfs = (*s)->vfs, p = std::move(*p), flags = fi->flags] { return open_existing(vfs, p, flags); });
    if (!fh) return -fh.error();
    fi->fh = *fh;
    return 0;
  });
}

// The body of a create: a new file opened for writing; an existing name without O_EXCL is
// opened for writing instead (and emptied when the flags ask).
asio::awaitable<VfsResult<std::uint64_t>> create_path(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path,
                                                      std::uint32_t mode, int flags) {
  // The path is copied here, not moved, because the fallback at the end needs it again.
  auto at = co_await parent_of(vfs, path);
  if (!at) co_return vz::unexpected(std::move(at).error());
  auto made = co_await vfs->create(at->first, std::move(at->second), mode);
  if (made) co_return made->second;
  // Only "already exists" without O_EXCL falls through to opening; other failures, and an existing
  // name with O_EXCL, go back to the caller.
  if (made.error().kind() != vz_vfs::VfsError::Kind::Exists || (flags & O_EXCL) != 0) {
    co_return vz::unexpected(std::move(made).error());
  }
  // Adding O_WRONLY makes open_writes true for each access mode: on Linux O_RDONLY (0) becomes 1
  // and O_RDWR (2) becomes 3, neither of which is O_RDONLY. O_TRUNC stays in the flags, so
  // open_existing still empties the file when asked.
  co_return co_await open_existing(vfs, std::move(path), flags | O_WRONLY);
}

// Makes and opens the file in one call, leaving the handle in fi->fh just as op_open does, so the
// later callbacks need not know which of the two produced it.
int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("create", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (fi == nullptr) return -EINVAL;
    // A create implies writing, so the virtual file is refused whatever the flags say, while
    // op_open still lets it be read.
    if (*p == kVirtualFilePath) return -EACCES;
    auto fh = run(**s, [vfs = (*s)->vfs, p = std::move(*p), mode = static_cast<std::uint32_t>(mode), flags = fi->flags] {
      return create_path(vfs, p, mode, flags);
    });
    if (!fh) return -fh.error();
    fi->fh = *fh;
    return 0;
  });
}

// The body of a mknod: an empty file, created and closed at once.
asio::awaitable<VfsResult<void>> mknod_path(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path, std::uint32_t mode) {
  auto at = co_await parent_of(vfs, std::move(path));
  if (!at) co_return vz::unexpected(std::move(at).error());
  auto made = co_await vfs->create(at->first, std::move(at->second), mode);
  if (!made) co_return vz::unexpected(std::move(made).error());
  // mknod hands no handle back to the caller, so the one create returned must be released here or
  // it would stay open.
  co_return co_await vfs->release(made->second);
}

// Only regular files: the drive stores no devices, pipes or sockets.
int op_mknod(const char* path, mode_t mode, dev_t) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("mknod", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    // S_IFMT masks out the permission bits and leaves the file type: 0100644 gives S_IFREG and
    // passes, while a pipe's 0010644 is refused before the Vfs is asked.
    if ((mode & S_IFMT) != S_IFREG) return -ENOTSUP;
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p), mode = static_cast<std::uint32_t>(mode)] {
      return mknod_path(vfs, p, mode);
    });
    return r ? 0 : -r.error();
  });
}

// Answers with the number of bytes copied; fewer than asked, or 0, tells the caller where the
// content ends.
int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("read", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    if (fi == nullptr) return -EINVAL;
    // The virtual file is empty, so each read of it is at the end, whatever the offset or buffer.
    if (fi->fh == kEmptyHandle) return 0;
    if (buf == nullptr || offset < 0) return -EINVAL;
    // The count is returned as an int, so a request for 3 GiB is cut to 2147483647 bytes, the
    // largest count that fits.
    const std::uint64_t want = std::min<std::uint64_t>(size, kMaxTransferBytes);
    auto bytes = run(**s, [vfs = (*s)->vfs, fh = fi->fh, off = static_cast<std::uint64_t>(offset), want] {
      return vfs->read(fh, off, want);
    });
    if (!bytes) return -bytes.error();
    // The buffer has room for `size` bytes only, so the copy is bounded by the request even if the
    // body answers with more.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, bytes->size()));
    // An empty result may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(buf, bytes->data(), n);
    return static_cast<int>(n);
  });
}

// Writes through the handle and answers with the bytes accepted, which can be fewer than offered:
// `size` is capped as in op_read, so a larger write becomes a short one.
int op_write(const char*, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("write", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    if (fi == nullptr) return -EINVAL;
    if (fi->fh == kEmptyHandle) return -EACCES;
    if (data == nullptr || offset < 0) return -EINVAL;
    const std::uint64_t n = std::min<std::uint64_t>(size, kMaxTransferBytes);
    // The closure owns a copy of the bytes, so the body does not read from the library's buffer.
    // The copy has n bytes, not `size`, to match the cap.
    std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(data),
                                   reinterpret_cast<const std::uint8_t*>(data) + n);
    auto count = run(**s, [vfs = (*s)->vfs, fh = fi->fh, off = static_cast<std::uint64_t>(offset),
                           copy = std::move(copy)] { return vfs->write(fh, off, copy); });
    if (!count) return -count.error();
    // The reported count never exceeds what was handed over, which also keeps it within int.
    return static_cast<int>(std::min<std::uint64_t>(n, *count));
  });
}

// Gives back the handle that open or create stored. libfuse ignores the value returned here, so a
// failure does not reach the program that closed the file.
int op_release(const char*, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("release", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    if (fi == nullptr) return -EINVAL;
    // No Vfs handle stands behind the marker, so there is nothing to release.
    if (fi->fh == kEmptyHandle) return 0;
    auto r = run(**s, [vfs = (*s)->vfs, fh = fi->fh] { return vfs->release(fh); });
    return r ? 0 : -r.error();
  });
}

// The data-only flag is ignored: both kinds of sync flush the handle in the same way.
int op_fsync(const char*, int, struct fuse_file_info* fi) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("fsync", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    if (fi == nullptr) return -EINVAL;
    if (fi->fh == kEmptyHandle) return 0;
    auto r = run(**s, [vfs = (*s)->vfs, fh = fi->fh] { return vfs->flush(fh); });
    return r ? 0 : -r.error();
  });
}

asio::awaitable<VfsResult<void>> truncate_path(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path,
                                               std::uint64_t length) {
  auto a = co_await resolve(vfs, std::move(path));
  if (!a) co_return vz::unexpected(std::move(a).error());
  co_return co_await vfs->truncate(a->ino, length);
}

// Shared by truncate and ftruncate; `name` only tells guarded which callback is running.
int truncate_callback(std::string_view name, const char* path, off_t length) noexcept {
  const TraceStart t0 = trace_start();
  return guarded(name, t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    // Checked before the cast to unsigned, which would turn -1 into 2^64 - 1.
    if (length < 0) return -EINVAL;
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p), len = static_cast<std::uint64_t>(length)] {
      return truncate_path(vfs, p, len);
    });
    return r ? 0 : -r.error();
  });
}

int op_truncate(const char* path, off_t length) noexcept { return truncate_callback("truncate", path, length); }

int op_ftruncate(const char* path, off_t length, struct fuse_file_info*) noexcept {
  return truncate_callback("ftruncate", path, length);
}

// The body of chmod and utimens: the path resolved, then its time and/or mode set.
asio::awaitable<VfsResult<vz_vfs::Attr>> setattr_path(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path,
                                                      std::optional<std::int64_t> mtime_ns,
                                                      std::optional<std::uint32_t> mode) {
  auto a = co_await resolve(vfs, std::move(path));
  if (!a) co_return a;
  // With nothing to set, the resolved attributes are the answer, so the call only proves that the
  // path exists. chown relies on this, and so does utimens with UTIME_OMIT.
  if (!mtime_ns && !mode) co_return a;
  co_return co_await vfs->setattr(a->ino, mtime_ns, mode);
}

int setattr_callback(std::string_view name, const char* path, std::optional<std::int64_t> mtime_ns,
                     std::optional<std::uint32_t> mode) noexcept {
  const TraceStart t0 = trace_start();
  return guarded(name, t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    // Changes to the virtual file report success and do nothing, so tools that set times or modes
    // do not fail on it.
    if (*p == kVirtualFilePath) return 0;
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p), mtime_ns, mode] {
      return setattr_path(vfs, p, mtime_ns, mode);
    });
    return r ? 0 : -r.error();
  });
}

int op_chmod(const char* path, mode_t mode) noexcept {
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  return setattr_callback("chmod", path, std::nullopt, static_cast<std::uint32_t>(mode) & 07777u);
}

int op_utimens(const char* path, const struct timespec tv[2]) noexcept {
  // Only the modification time is passed on; the access time in tv[0] is not used.
  return setattr_callback("utimens", path, utimens_mtime(tv, wall_clock_ns()), std::nullopt);
}

// Everything on the drive belongs to the daemon's user: the path only has to exist.
int op_chown(const char* path, uid_t, gid_t) noexcept {
  return setattr_callback("chown", path, std::nullopt, std::nullopt);
}

// The drive checks no permissions of its own; only writing into what is read-only here is refused.
int op_access(const char* path, int mask) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("access", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    // Read, execute and existence checks need only a path that resolves; W_OK is the one bit that
    // can be refused.
    const bool writing = (mask & W_OK) != 0;
    if (*p == kVirtualFilePath) return writing ? -EACCES : 0;
    auto r = run(**s, [vfs = (*s)->vfs, p = std::move(*p)] { return resolve(vfs, p); });
    if (!r) return -r.error();
    return writing && r->read_only ? -EACCES : 0;
  });
}

#if !defined(__APPLE__)
// Checks at compile time that each callback fits the member of fuse_operations it stands for, and
// names the member when it does not. Convertibility is tested, not equality, because the callbacks
// are noexcept and the members are not.
#define VZ_SAME_TYPE(member, fn) \
  static_assert(std::is_convertible_v<decltype(&fn), decltype(fuse_operations::member)>, #member)
VZ_SAME_TYPE(open, op_open);
VZ_SAME_TYPE(create, op_create);
VZ_SAME_TYPE(mknod, op_mknod);
VZ_SAME_TYPE(read, op_read);
VZ_SAME_TYPE(write, op_write);
VZ_SAME_TYPE(release, op_release);
VZ_SAME_TYPE(fsync, op_fsync);
VZ_SAME_TYPE(truncate, op_truncate);
VZ_SAME_TYPE(ftruncate, op_ftruncate);
VZ_SAME_TYPE(chmod, op_chmod);
VZ_SAME_TYPE(utimens, op_utimens);
VZ_SAME_TYPE(chown, op_chown);
VZ_SAME_TYPE(access, op_access);
#undef VZ_SAME_TYPE
#endif

// a * b + c, saturating at the limits of int64.
std::int64_t saturating_ns(std::int64_t sec, std::int64_t nsec) {
  std::int64_t out = 0;
  // The builtin returns true on overflow; the product then lies beyond the limit on the side of
  // sec's sign.
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &out))
    return sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // A sum can overflow only when both parts have the same sign, so nsec's sign picks the limit.
  // 9223372036 s fits as a product, but adding 999999999 ns passes the maximum and gives the
  // maximum.
  if (__builtin_add_overflow(out, nsec, &out))
    return nsec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// The access mode is a field, not separate flags: O_RDONLY is 0 on Linux, so it has to be masked
// out and compared.
bool open_writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

bool open_truncates(int flags) { return (flags & O_TRUNC) != 0; }

std::int64_t wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::max<std::int64_t>(ns, 0);
}

std::optional<std::int64_t> utimens_mtime(const struct timespec* tv, std::int64_t now_ns) {
  if (tv == nullptr) return now_ns;
  const struct timespec& m = tv[1];
  // UTIME_OMIT and UTIME_NOW are markers in tv_nsec that make tv_sec meaningless, so both are
  // handled before any arithmetic.
  if (m.tv_nsec == UTIME_OMIT) return std::nullopt;
  if (m.tv_nsec == UTIME_NOW) return now_ns;
  return saturating_ns(static_cast<std::int64_t>(m.tv_sec), static_cast<std::int64_t>(m.tv_nsec));
}

// A callback is reachable only through its slot, so a new one needs a line here as well as one in
// the type checks above.
void add_file_operations(OpTable& t) {
  t.set(OpTable::kOpen, &op_open);
  t.set(OpTable::kCreate, &op_create);
  t.set(OpTable::kMknod, &op_mknod);
  t.set(OpTable::kRead, &op_read);
  t.set(OpTable::kWrite, &op_write);
  t.set(OpTable::kRelease, &op_release);
  t.set(OpTable::kFsync, &op_fsync);
  t.set(OpTable::kTruncate, &op_truncate);
  t.set(OpTable::kFtruncate, &op_ftruncate);
  t.set(OpTable::kChmod, &op_chmod);
  t.set(OpTable::kUtimens, &op_utimens);
  t.set(OpTable::kChown, &op_chown);
  t.set(OpTable::kAccess, &op_access);
}

}  // namespace vz_vfs_fuse::libfuse
