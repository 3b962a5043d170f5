#pragma once
// What the node's file operations give back beside the fold's own items: one row per file that
// has conflict copies.
#include <compare>
#include <cstdint>
#include <string>

#include "vz_meta/types.hpp"

namespace vz_sync {

// A file with conflict copies: its container, its path from the container's root (names joined
// by "/"; empty when the path cannot be built) and the number of its copies (the live heads that
// lose to its winner). Rows order by container (bytewise), then path (bytewise), then copies.
struct ConflictRow {
  vz_meta::Id16 container{};
  std::string path;
  std::uint64_t copies = 0;

  friend auto operator<=>(const ConflictRow&, const ConflictRow&) = default;
};

}  // namespace vz_sync
