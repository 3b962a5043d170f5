#pragma once
// The callbacks that create, remove and move names: mkdir, symlink, unlink, rmdir and rename.
// Each takes the parent's inode and the final name of its path(s) and runs the view's operation.
// A rename across containers answers EXDEV, so tools copy and delete instead.
#include "vz_vfs_fuse/libfuse_api.hpp"

namespace vz_vfs_fuse::libfuse {

// Fills the slots of the callbacks of this file into `t`.
void add_name_operations(OpTable& t);

}  // namespace vz_vfs_fuse::libfuse
