#pragma once
// Where removable volumes are mounted. On macOS the entries of /Volumes; on Linux the entries of
// /media/<user> and /run/media/<user> (where udisks mounts removable media), then of /media.
// /mnt is never looked at: a hung network mount there would block whoever lists it.
#include <filesystem>
#include <vector>

namespace vz {

// The folders whose entries are the mounted volumes, in order.
std::vector<std::filesystem::path> volume_roots();

// The entries of each root, root by root in directory order; a root that is missing or cannot be
// read gives nothing, an entry that cannot be read is skipped. Nothing is filtered.
std::vector<std::filesystem::path> volume_entries(const std::vector<std::filesystem::path>& roots);

}  // namespace vz
