#pragma once
// Removable stores: a store folder on a volume (or in a folder the user chose) that a device uses
// as an extra local store while it is plugged in. The node attaches, ejects, detaches, creates and
// removes them (node.hpp, removable_*.cpp); this header holds what the store list reports, where
// volumes are looked for, and the rebuilding of a device from a store made with a recovery
// passphrase.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/meta.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/types.hpp"
#include "vz_sync/error.hpp"

namespace vz_sync {

// One container as seen on one store.
struct StoreContainerView {
  vz_meta::Id16 container{};
  std::string name;
  vz_meta::Mode mode = vz_meta::Mode::None;
  vz_meta::HistoryPolicy history;
  // Complete and history-complete, from this device's status record or else the store's
  // replica state; none when neither exists.
  std::optional<bool> complete;
  std::optional<std::uint64_t> days_behind;
  std::optional<std::uint32_t> max_behind_days;
  // Pinned on a removable store that this device cannot fill, or that nobody reported on.
  bool needs_access = false;
  // The store's recovery identity holds a grant on the container.
  bool recoverable = false;

  friend bool operator==(const StoreContainerView&, const StoreContainerView&) = default;
};

// One store of the zarn that is still in use.
struct StoreView {
  vz_meta::Id16 store{};
  std::string name;
  bool removable = false;
  std::optional<std::string> location;
  std::uint32_t scrub_interval_days = 0;
  std::uint32_t presumed_lost_after_days = 0;
  bool attached_here = false;
  // The device holding the store now, when known.
  std::optional<std::string> host;
  // The folder of a removable store attached here.
  std::optional<std::string> path;
  std::optional<std::uint64_t> last_seen_ms;
  std::uint64_t last_scrub_ms = 0;
  bool has_recovery = false;
  bool safe_to_remove = false;
  std::vector<StoreContainerView> containers;

  friend bool operator==(const StoreView&, const StoreView&) = default;
};

void to_json(nlohmann::json& j, const StoreContainerView& v);
void to_json(nlohmann::json& j, const StoreView& v);

namespace removable {

// The mounted volumes: the entries of the platform's volume folders (vz/platform/volumes.hpp).
std::vector<std::filesystem::path> platform_volumes();

// The named flag holding the wall-clock ms of the last scan for stores (at least 1).
inline constexpr const char* kScanFlag = "store:scan";
// Least time between two scans.
inline constexpr std::uint64_t kScanIntervalMs = 5000;
// Whether a scan is due at `now_ms` after the last one (none or 0: never scanned).
bool scan_due(std::optional<std::uint64_t> last_ms, std::uint64_t now_ms);
// The same folder as paths: component by component, repeated and trailing separators and "."
// components aside.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Tests only: runs after a store's store.db was re-keyed to a newer zarn key and before its
// store.json names that key's epoch.
void set_rekey_hook(std::function<void()> hook);

// Rebuilds a device from a store made with a recovery passphrase, with no other device taking
// part: acting as the store's recovery identity (an admin of the zarn) it joins the zarn in `db`,
// takes in the store's ops, adds the new device as an admin and grants it every container the
// recovery identity can read; then the engine is opened again as the new device, the other
// physical devices are removed when `remove_lost`, and the new ops are written into the store.
// `path` is a store folder or a volume holding one. Errors: NotFound "no recovery store at {}",
// Store (store.json, recovery.json, store.db), Invalid "this store was created without
// recovery", Crypto (a wrong passphrase; Malformed "recovery secrets length"), Invalid "recovery
// keystore does not match its device id", Invalid "the store does not hold the zarn's first op",
// NotAllowed "this recovery store has been removed from the zarn", NotAllowed "the new device
// could not be added", Meta. What was written before a failure stays in both databases.
SyncResult<vz_meta::Meta> recover_from_store(const std::filesystem::path& path, std::string_view passphrase,
                                             std::shared_ptr<vz_store::Db> db, vz_meta::Clock clock,
                                             vz_meta::Identity identity, const std::string& device_name,
                                             const std::string& platform, bool remove_lost);

}  // namespace removable
}  // namespace vz_sync
