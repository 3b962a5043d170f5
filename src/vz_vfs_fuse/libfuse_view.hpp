#pragma once
// The callbacks that answer about the drive as a whole or read it without opening a file:
// attributes, volume figures, listings and link targets; and the records they fill.
//
// Every mount shows the virtual file ".metadata_never_index" in its root, a read-only empty file
// the callbacks answer for themselves (the view knows nothing of it): search indexers that look
// for it leave the drive alone.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vz_vfs/vfs.hpp"
#include "vz_vfs_fuse/libfuse_api.hpp"

namespace vz_vfs_fuse::libfuse {

inline constexpr std::string_view kVirtualFilePath = "/.metadata_never_index";
inline constexpr std::string_view kVirtualFileName = ".metadata_never_index";
inline constexpr std::uint64_t kVirtualFileIno = ~std::uint64_t{0} - 1;
// The handle of the virtual file opened for reading.
inline constexpr std::uint64_t kEmptyHandle = ~std::uint64_t{0};

// The type bits of a view kind: file, directory, symbolic link.
mode_t type_bits(std::uint8_t kind);

// A zeroed record filled from `a`: its mode masked to 0o7555 when read-only (else 0o7777), one
// link, the drive's owner, 512-byte blocks rounded up, all times the modification time (0 before
// 1970).
void fill_stat(const vz_vfs::Attr& a, std::uint32_t uid, std::uint32_t gid, struct stat* st);
// The virtual file's record.
void fill_virtual_stat(std::uint32_t uid, std::uint32_t gid, struct stat* st);
// A zeroed record from the view's figures: blocks of max(block size, 512); as many blocks free
// as whole blocks fit in the free bytes; twice that (at least 2) in all; names up to 255 bytes.
// Counts too large for the record's fields stay at the fields' largest value.
void fill_statvfs(const vz_vfs::StatFs& f, struct statvfs* sv);

// One item of a listing as the library is given it.
struct ListItem {
  std::uint64_t ino = 0;
  mode_t type = 0;
  std::string name;
  friend bool operator==(const ListItem&, const ListItem&) = default;
};
// The items of a directory's listing, in order: ".", ".." (inode 1), the virtual file when the
// directory is the root, then the entries; an entry whose name cannot be a directory entry
// (empty, ".", "..", holding "/" or NUL) is left out, as the kernel would refuse the whole
// listing for it.
std::vector<ListItem> listing_items(std::uint64_t dir_ino, const std::vector<vz_vfs::DirEntry>& entries);

// Fills the slots of the callbacks of this file into `t`.
void add_view_operations(OpTable& t);

}  // namespace vz_vfs_fuse::libfuse
