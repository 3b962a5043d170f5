#pragma once
// The callbacks that reach a file's content: open (the virtual file read-only with the empty
// handle), create (an existing name opened unless O_EXCL), mknod (regular files only), read,
// write, fsync, release, truncate and ftruncate (by path), chmod and utimens.
// Reads and writes move at most 2^31 - 1 bytes per call.
#include <time.h>

#include <cstdint>
#include <optional>

#include "vz_vfs_fuse/libfuse_api.hpp"

namespace vz_vfs_fuse::libfuse {

// Whether open flags ask for writing (write-only or read-write), and for emptying the file;
// the bits are the platform's own.
bool open_writes(int flags);
bool open_truncates(int flags);

// The system wall clock in ns since the Unix epoch; 0 before it.
std::int64_t wall_clock_ns();

// The modification time a utimens call sets, from the second time of the pair: `now_ns` for a
// null pair or UTIME_NOW, none for UTIME_OMIT, else the time in ns (saturating).
std::optional<std::int64_t> utimens_mtime(const struct timespec* tv, std::int64_t now_ns);

// Fills the slots of the callbacks of this file into `t`.
void add_file_operations(OpTable& t);

}  // namespace vz_vfs_fuse::libfuse
