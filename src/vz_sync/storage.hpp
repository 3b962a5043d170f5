#pragma once
// How storage is used: per container its logical size, the size of one full copy and what each
// store holds of it; this device's own use outside the stores; and one directory of a container
// broken down by child.
//
// Logical sizes are plaintext entry sizes. Stored sizes count each chunk as its plaintext length
// plus 40 bytes (nonce and tag), as the store databases and the replica states do.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/types.hpp"

namespace vz_sync {

// What one store holds of one container.
struct StoreStorage {
  vz_meta::Id16 store{};
  std::string store_name;
  std::optional<std::string> location;
  vz_meta::Mode mode = vz_meta::Mode::None;
  std::uint64_t live_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t free_bytes = 0;
  // When the figures were taken (ms).
  std::uint64_t as_of_ms = 0;
  bool connected = false;
  bool local = false;
  bool removable = false;

  friend bool operator==(const StoreStorage&, const StoreStorage&) = default;
};

struct ContainerStorage {
  vz_meta::Id16 container{};
  std::string name;
  std::uint64_t logical_live = 0;
  std::uint64_t logical_history = 0;
  std::uint64_t full_copy_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t previous_versions = 0;
  std::vector<StoreStorage> stores;
  std::uint64_t total_live = 0;
  std::uint64_t total_history = 0;
  std::uint64_t total_cache = 0;
};

// This device's own use outside the stores' chunks.
struct DeviceStorage {
  std::uint64_t staging_bytes = 0;
  std::uint64_t database_bytes = 0;
  std::uint64_t quarantined_bytes = 0;
  std::uint64_t pending_cleanup_bytes = 0;
  std::uint64_t free_bytes = 0;
};

struct StorageSummary {
  // The containers that are not deleted, by name (bytewise; equal names by id).
  std::vector<ContainerStorage> containers;
  DeviceStorage device;
};

// One child of a directory with what lies in and under it.
struct TreeEntry {
  std::string name;
  std::optional<vz_meta::Id16> file;
  bool is_dir = false;
  std::uint64_t live_bytes = 0;
  std::uint64_t history_bytes = 0;
  // Files under it that exist now.
  std::uint64_t files = 0;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Members in ascending key order; ids as arrays of bytes (made hex by the control interface).
void to_json(nlohmann::json& j, const StoreStorage& s);
void to_json(nlohmann::json& j, const ContainerStorage& c);
void to_json(nlohmann::json& j, const DeviceStorage& d);
void to_json(nlohmann::json& j, const StorageSummary& s);
void to_json(nlohmann::json& j, const TreeEntry& e);

// The plaintext sizes of one file under a history policy at `now_ms`.
struct FileSizes {
  // Its live heads that are neither deletions nor directories (a file in conflict counts each).
  std::uint64_t live = 0;
  // Its previous versions the policy keeps.
  std::uint64_t history = 0;
  std::uint64_t previous_versions = 0;
};
FileSizes file_sizes(const vz_meta::ContainerFold& fold, const vz_meta::FileId& file,
                     const vz_meta::HistoryPolicy& policy, std::uint64_t now_ms);

// The previous versions of the file that the policy keeps, newest first: at most max_versions of
// them, and none superseded more than max_age_days ago (a version whose time of supersession is
// unknown is kept).
std::vector<const vz_meta::Version*> kept_previous(const vz_meta::ContainerFold& fold, const vz_meta::FileId& file,
                                                   const vz_meta::HistoryPolicy& policy, std::uint64_t now_ms);

}  // namespace vz_sync
