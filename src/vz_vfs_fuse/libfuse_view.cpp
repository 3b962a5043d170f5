// Callbacks that read the drive without opening a file. Each runs on a library worker thread,
// blocks it until its body (run on the runtime) answers, and catches everything: the library is C.
#define FUSE_USE_VERSION 26
#include "vz_vfs_fuse/libfuse_view.hpp"

#include <errno.h>
#include <fuse.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "vz_vfs/view.hpp"
#include "vz_vfs_fuse/libfuse_bridge.hpp"
#include "vz_vfs_fuse/libfuse_resolve.hpp"

namespace vz_vfs_fuse::libfuse {

using vz_vfs::Attr;
using vz_vfs::VfsResult;

namespace {

// The unit of st_blocks, which is separate from the 4096 bytes reported as the preferred I/O size
// in st_blksize.
constexpr std::uint64_t kStatBlockBytes = 512;
constexpr std::uint32_t kMinVolumeBlockBytes = 512;
constexpr blksize_t kIoBlockBytes = 4096;
constexpr unsigned long kNameMaxBytes = 255;

// `v` in the field type T, its largest value when `v` does not fit.
template <class T>
T saturate(std::uint64_t v) {
  using U = std::make_unsigned_t<T>;
  // For a signed field the bound is that type's own maximum, so a value with its top bit set ends
  // there instead of turning negative: 2^63 in a 64-bit off_t becomes 2^63 - 1. After the min,
  // neither cast can change the value.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  return static_cast<T>(static_cast<U>(std::min(v, max)));
}

// The shared body of getattr and fgetattr; `name` only labels the trace. Failures leave as
// negative errno values, and `st` is written only on success. The virtual file is answered here
// without asking the view.
int stat_path(std::string_view name, const char* path, struct stat* st) noexcept {
  const TraceStart t0 = trace_start();
  return guarded(name, t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (st == nullptr) return -EINVAL;
    const State& stt = **s;
    if (*p == kVirtualFilePath) {
      fill_virtual_stat(stt.uid, stt.gid, st);
      return 0;
    }
    // The path is moved into the closure, so the comparison with the virtual path has to come
    // first. The closure owns its path and a share of the view, and borrows nothing from this
    // frame.
    auto a = run(stt, [vfs = stt.vfs, p = std::move(*p)] { return resolve(vfs, p); });
    if (!a) return -a.error();
    fill_stat(*a, stt.uid, stt.gid, st);
    return 0;
  });
}

int op_getattr(const char* path, struct stat* st) noexcept { return stat_path("getattr", path, st); }

// The open file's handle is ignored: the path is resolved again, so the answer describes whatever
// the path names now.
int op_fgetattr(const char* path, struct stat* st, struct fuse_file_info*) noexcept {
  return stat_path("fgetattr", path, st);
}

int op_statfs(const char*, struct statvfs* sv) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("statfs", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    if (sv == nullptr) return -EINVAL;
    auto f = run(**s, [vfs = (*s)->vfs] { return vfs->statfs(); });
    if (!f) return -f.error();
    fill_statvfs(*f, sv);
    return 0;
  });
}

struct Listing {
  Attr dir;
  std::vector<vz_vfs::DirEntry> entries;
};

// Resolves the path to an inode, then lists that inode. Both parameters are taken by value so that
// they live in the coroutine's own frame across its suspensions. The directory's attributes travel
// with the entries because listing_items needs its inode for "." and to recognise the root.
asio::awaitable<VfsResult<Listing>> list_path(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path) {
  auto dir = co_await resolve(vfs, std::move(path));
  if (!dir) co_return vz::unexpected(std::move(dir).error());
  auto entries = co_await vfs->readdir(dir->ino);
  if (!entries) co_return vz::unexpected(std::move(entries).error());
  co_return Listing{*dir, std::move(*entries)};
}

// The offset is ignored and each item is handed over with offset 0, which is the library's mode
// for reading a whole directory in one call. In that mode a nonzero answer from `filler` means
// that its buffer could not take the item.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("readdir", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (filler == nullptr) return -EINVAL;
    auto l = run(**s, [vfs = (*s)->vfs, p = std::move(*p)] { return list_path(vfs, p); });
    if (!l) return -l.error();
    for (const ListItem& item : listing_items(l->dir.ino, l->entries)) {
      struct stat st = {};
      // The library takes just the inode and the type bits of the mode from this record, so the
      // rest stays zero.
      st.st_ino = item.ino;
      st.st_mode = item.type;
      if (filler(buf, item.name.c_str(), &st, 0) != 0) return -ENOMEM;
    }
    return 0;
  });
}

// Whether the inode is a link at all is left to the view's readlink, whose error passes through
// unchanged.
asio::awaitable<VfsResult<std::string>> link_target(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path) {
  auto a = co_await resolve(vfs, std::move(path));
  if (!a) co_return vz::unexpected(std::move(a).error());
  co_return co_await vfs->readlink(a->ino);
}

int op_readlink(const char* path, char* buf, size_t size) noexcept {
  const TraceStart t0 = trace_start();
  return guarded("readlink", t0, [&]() -> int {
    auto s = state();
    if (!s) return -s.error();
    auto p = text(path);
    if (!p) return -p.error();
    if (buf == nullptr || size == 0) return -EINVAL;
    auto target = run(**s, [vfs = (*s)->vfs, p = std::move(*p)] { return link_target(vfs, p); });
    if (!target) return -target.error();
    // `size` counts the terminator, so a longer target is cut to fit: a target of 5 bytes in a
    // buffer of 4 gives 3 bytes and a NUL. Size 0 was refused above, as size - 1 would wrap.
    // Success is 0, not the length that readlink(2) returns.
    const std::size_t n = std::min(target->size(), size - 1);
    std::memcpy(buf, target->data(), n);
    buf[n] = '\0';
    return 0;
  });
}

#if !defined(__APPLE__)
// These checks tie each callback's signature to the slot of the same name in the included fuse.h,
// so a mismatch stops the build.
static_assert(std::is_convertible_v<decltype(&op_getattr), decltype(fuse_operations::getattr)>);
static_assert(std::is_convertible_v<decltype(&op_fgetattr), decltype(fuse_operations::fgetattr)>);
static_assert(std::is_convertible_v<decltype(&op_statfs), decltype(fuse_operations::statfs)>);
static_assert(std::is_convertible_v<decltype(&op_readdir), decltype(fuse_operations::readdir)>);
static_assert(std::is_convertible_v<decltype(&op_readlink), decltype(fuse_operations::readlink)>);
#endif

}  // namespace

// A kind other than 1 or 2 counts as a regular file.
mode_t type_bits(std::uint8_t kind) {
  switch (kind) {
    case 1: return S_IFDIR;
    case 2: return S_IFLNK;
    default: return S_IFREG;
  }
}

void fill_stat(const Attr& a, std::uint32_t uid, std::uint32_t gid, struct stat* st) {
  *st = {};
  st->st_ino = a.ino;
  // Read-only clears the three write bits and keeps set-uid, set-gid and sticky: 04755 becomes
  // 04555.
  st->st_mode = type_bits(a.kind) | (a.perm & (a.read_only ? 07555u : 07777u));
  st->st_nlink = 1;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_size = saturate<off_t>(a.size);
  // Rounding up by the remainder avoids the overflow that adding 511 first would cause near 2^64.
  // For 513 bytes it gives 1 + 1 = 2 blocks.
  st->st_blocks = saturate<blkcnt_t>(a.size / kStatBlockBytes + (a.size % kStatBlockBytes != 0 ? 1 : 0));
  st->st_blksize = kIoBlockBytes;
  // Clamping first keeps the nanoseconds in 0 to 999'999'999, since the remainder of a negative
  // number would be negative.
  const std::int64_t ns = std::max<std::int64_t>(a.mtime_ns, 0);
  const struct timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  st->st_atim = st->st_mtim = st->st_ctim = t;
#if defined(__APPLE__)
  st->st_birthtimespec = t;
#endif
}

void fill_virtual_stat(std::uint32_t uid, std::uint32_t gid, struct stat* st) {
  *st = {};
  st->st_ino = kVirtualFileIno;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_blksize = kIoBlockBytes;
}

void fill_statvfs(const vz_vfs::StatFs& f, struct statvfs* sv) {
  *sv = {};
  // Raising the block size to at least 512 also keeps a reported size of 0 from dividing by zero
  // below.
  const std::uint64_t bsize = std::max(f.bsize, kMinVolumeBlockBytes);
  const std::uint64_t bfree = f.free / bsize;
  // A drive with no whole block free counts as 1 here, so its total becomes 2 rather than 0, with
  // 0 free. With 10 GiB free in blocks of 4096 there are 2'621'440 free of 5'242'880.
  const std::uint64_t blocks = std::max<std::uint64_t>(bfree, 1);
  sv->f_bsize = sv->f_frsize = bsize;
  sv->f_blocks = saturate<fsblkcnt_t>(blocks > ~std::uint64_t{0} / 2 ? ~std::uint64_t{0} : blocks * 2);
  sv->f_bfree = sv->f_bavail = saturate<fsblkcnt_t>(bfree);
  sv->f_namemax = kNameMaxBytes;
}

std::vector<ListItem> listing_items(std::uint64_t dir_ino, const std::vector<vz_vfs::DirEntry>& entries) {
  std::vector<ListItem> out;
  // Room for ".", ".." and the virtual file.
  out.reserve(entries.size() + 3);
  out.push_back({dir_ino, S_IFDIR, "."});
  out.push_back({1, S_IFDIR, ".."});
  if (dir_ino == 1) out.push_back({kVirtualFileIno, S_IFREG, std::string(kVirtualFileName)});
  for (const auto& e : entries)
    if (vz_vfs::is_entry_name(e.name)) out.push_back({e.ino, type_bits(e.kind), e.name});
  return out;
}

void add_view_operations(OpTable& t) {
  t.set(OpTable::kGetattr, &op_getattr);
  t.set(OpTable::kFgetattr, &op_fgetattr);
  t.set(OpTable::kStatfs, &op_statfs);
  t.set(OpTable::kReaddir, &op_readdir);
  t.set(OpTable::kReadlink, &op_readlink);
}

}  // namespace vz_vfs_fuse::libfuse
