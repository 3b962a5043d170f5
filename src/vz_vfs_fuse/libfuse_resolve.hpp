#pragma once
// From the library's paths to the view's inode numbers. Every operation body starts here: one
// that acts on an existing object resolves its path, one that creates, removes or moves a name
// takes the parent's inode and the final name.
//
// Each step sees the tree of its own moment: a path may resolve against a tree that changes
// between two of its segments.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vz_vfs/vfs.hpp"

namespace vz_vfs_fuse::libfuse {

// The attributes of the object `path` names: from the root, one lookup per non-empty segment
// ("." and ".." are ordinary names). "/" (or any path without a segment) is the root. The
// first failing lookup's error: NotFound for a missing component, NotDir below a file.
asio::awaitable<vz_vfs::VfsResult<vz_vfs::Attr>> resolve(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path);

// The inode number of the folder holding the final component of `path`, and that component
// unchanged. Trailing "/" are ignored; Invalid when no "/" is left or the final name is empty;
// else what resolving the parent path gives. The parent need not be a directory.
asio::awaitable<vz_vfs::VfsResult<std::pair<std::uint64_t, std::string>>> parent_of(std::shared_ptr<vz_vfs::Vfs> vfs,
                                                                                   std::string path);

}  // namespace vz_vfs_fuse::libfuse
