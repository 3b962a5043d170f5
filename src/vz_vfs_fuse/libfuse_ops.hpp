#pragma once
// The operation table the drive is served with.
#include "vz_vfs_fuse/libfuse_api.hpp"

namespace vz_vfs_fuse::libfuse {

// The table of this system's callbacks, for the platform it was built for: those that answer
// without the file-system view (hard links refused, extended attributes accepted but never
// kept, time setters and flags ignored), those that read the view (libfuse_view.hpp) and those
// that reach a file's content (libfuse_files.hpp). The callbacks that create, remove or move
// names are not served yet: their slots stay null, which the library answers with ENOSYS.
OpTable operations();

}  // namespace vz_vfs_fuse::libfuse
