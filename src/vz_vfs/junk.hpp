#pragma once
// Desktop junk files: the bookkeeping files desktops write into every folder they show (view
// settings, resource forks, thumbnail caches). The drive keeps them in memory only, on this
// device, for the session: never stored in a container, never synced, lost at lock. The store is
// bounded by trimming the oldest files whenever a junk file is created.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vz_meta/types.hpp"

namespace vz_vfs {

using vz_meta::Id16;
using vz_meta::Id32;

// Largest junk file; a write ending beyond it fails with NoSpace.
inline constexpr std::uint64_t kJunkFileMaxBytes = 16ull << 20;
// The store is trimmed when its files together hold more than this ...
inline constexpr std::uint64_t kJunkTrimAboveBytes = 64ull << 20;
// ... down to at most this.
inline constexpr std::uint64_t kJunkTrimToBytes = 48ull << 20;

// Whether a stored (decoded) name is junk: exactly ".DS_Store"; any name beginning "._" ("._"
// itself too); "desktop.ini" or "thumbs.db" with ASCII letters in any case.
bool is_junk(std::string_view name);

struct JunkFile {
  std::vector<std::uint8_t> bytes;
  std::int64_t mtime_ns = 0;
};

// A directory of a container: the container and its parent directory's file id, none for the
// container's top directory. Ordered by container bytes, then parent (none first, then bytes).
using DirRef = std::pair<Id16, std::optional<Id16>>;
// The junk files of every directory, each directory's files ordered by name bytes. A directory
// without files has no entry.
using JunkStore = std::map<DirRef, std::map<std::string, JunkFile>>;

// One junk file: its directory and name.
using JunkName = std::pair<DirRef, std::string>;

// When the files hold more than kJunkTrimAboveBytes together, removes files oldest first (by
// mtime, then container, parent and name) until at most kJunkTrimToBytes remain; `keep` (the
// file just written) is never removed. Never looks at open handles: a trimmed file simply is no
// longer there.
void trim_local(JunkStore& store, const std::optional<JunkName>& keep = std::nullopt);

}  // namespace vz_vfs
