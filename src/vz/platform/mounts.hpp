#pragma once
// The system's table of mounted file systems, and the unmounting of a FUSE file system with the
// system's own command.
#include <string>
#include <vector>

namespace vz {

struct MountEntry {
  std::string mounted_on;  // the folder the file system is mounted on
  std::string type;        // "fuse.vellozarn", "ext4", ...
  std::string source;      // what was mounted (the FUSE file-system name, a device, ...)
};

// The mounted file systems, read without asking any of them to answer (a hung file system does
// not block). Empty when the table cannot be read.
std::vector<MountEntry> mount_table();

// Unmounts the FUSE file system mounted on `path` with the system's unmount command, spawned
// without a shell (its output discarded). `force` detaches it even while it is busy or its
// server is gone. Waits at most 10 s; a command still running then is killed. True when the
// command exited with status 0.
bool unmount_fuse(const std::string& path, bool force);

}  // namespace vz
