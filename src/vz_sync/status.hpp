#pragma once
// StoreStatus: how one local store fares with one container, kept by the node per (store,
// container) under its lock "status". The retention pass makes and refreshes the records; the
// publication of replica states keeps the two publication fields. An entry the node makes starts
// with the defaults below.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vz_meta/replica.hpp"

namespace vz_sync {

// (store id, container id).
using StoreContainer = std::pair<vz_meta::Id16, vz_meta::Id16>;

struct StoreStatus {
  // Versions the store holds beyond what its history policy keeps.
  vz_meta::FileVersions extra_files;
  // A problem to show to users (a storage path that could not be applied, ...); none when fine.
  std::optional<std::string> error;
  // The last state published for the pair, as the change test compares it: clock value 0 and
  // free_bytes 0. None before the first publication.
  std::optional<vz_meta::ReplicaState> published;
  // Wall-clock ms of that publication.
  std::uint64_t published_ms = 0;
  // The history policy the store applies to the container; none: not decided yet.
  std::optional<vz_meta::HistoryPolicy> history;
  // The versions the store holds for the container.
  std::set<vz_meta::Id32> versions;
  // Chunks the store still lacks for the container.
  std::uint64_t missing_chunks = 0;
  bool complete = false;
  bool history_complete = false;
  bool draining = false;
  bool low_space = false;
  bool attached = false;
  std::optional<vz_meta::Mode> mode;
};

}  // namespace vz_sync
