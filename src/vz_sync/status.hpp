#pragma once
// StoreStatus: how one local store fares with one container, kept by the node per (store,
// container) under its lock "status". An entry the node makes starts with the defaults below.
#include <cstdint>
#include <optional>
#include <string>

namespace vz_sync {

struct StoreStatus {
  // A problem to show to users (a storage path that could not be applied, ...); none when fine.
  std::optional<std::string> error;
  // Chunks the store still lacks for the container.
  std::uint64_t missing_chunks = 0;
};

}  // namespace vz_sync
