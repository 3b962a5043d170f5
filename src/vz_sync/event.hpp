#pragma once
// Event: what the node tells its listeners (the daemon forwards each one to control clients).
//
// JSON form: one object whose first member "event" is the kind's name, then the kind's members in
// the order of its fields below. Ids are lower-case hex text (device and chunk ids 64 digits;
// container, store and file ids 32 digits); counts are numbers, flags booleans, texts strings.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz_meta/types.hpp"

namespace vz_sync {

using vz_meta::Id16;
using vz_meta::Id32;

struct Event {
  // "state_changed": the zarn state changed (membership, containers, stores).
  struct StateChanged {};
  // "approval_requested": a join waits for the user's answer.
  struct ApprovalRequested {
    std::uint64_t id = 0;
  };
  // "peer_changed": a sync session with a device started or ended.
  struct PeerChanged {
    Id32 device{};
    bool connected = false;
  };
  // "sync_progress": chunks a store still lacks for a container.
  struct SyncProgress {
    Id16 store{};
    Id16 container{};
    std::uint64_t missing_chunks = 0;
  };
  // "files_changed": files of a container changed.
  struct FilesChanged {
    Id16 container{};
    std::vector<Id16> files;
  };
  // "conflict_detected": a file has conflicting versions.
  struct ConflictDetected {
    Id16 container{};
    Id16 file{};
  };
  // "health_changed": the replica health of a container may have changed.
  struct HealthChanged {
    Id16 container{};
  };
  // "settings_error": a per-store setting could not be applied.
  struct SettingsError {
    Id16 store{};
    std::string error;
  };
  // "scrub_progress": progress of a scrub pass.
  struct ScrubProgress {
    Id16 store{};
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
    bool done = false;
  };
  // "integrity_error": a damaged chunk was found, or a damaged chunk was repaired.
  struct IntegrityError {
    Id16 store{};
    Id16 container{};
    Id32 chunk{};
    bool repaired = false;
    // The store's database failed its check: no container, the chunk "database".
    bool database = false;
  };
  // "store_attached", "store_safe_to_remove", "store_detached": a removable store's life.
  struct StoreAttached {
    Id16 store{};
  };
  struct StoreSafeToRemove {
    Id16 store{};
  };
  struct StoreDetached {
    Id16 store{};
  };
  // "backup_due_soon" / "backup_overdue": a store nears or passed its limit of days behind.
  struct BackupDueSoon {
    Id16 store{};
    Id16 container{};
    std::uint64_t days_behind = 0;
    std::uint32_t limit = 0;
  };
  struct BackupOverdue {
    Id16 store{};
    Id16 container{};
    std::uint64_t days_behind = 0;
    std::uint32_t limit = 0;
  };
  // "low_space": free space of a store's volume is below the reserve.
  struct LowSpace {
    Id16 store{};
  };
  // "clock_skew": a peer's clock differs too much from this device's.
  struct ClockSkew {
    Id32 device{};
    std::int64_t skew_ms = 0;
  };
  // "log_fork": a device's operation log has forked.
  struct LogFork {
    Id32 device{};
  };

  using Value = std::variant<StateChanged, ApprovalRequested, PeerChanged, SyncProgress, FilesChanged,
                             ConflictDetected, HealthChanged, SettingsError, ScrubProgress, IntegrityError,
                             StoreAttached, StoreSafeToRemove, StoreDetached, BackupDueSoon, BackupOverdue, LowSpace,
                             ClockSkew, LogFork>;
  Value value;

  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Event> && std::is_constructible_v<Value, K &&>)
  Event(K&& kind) : value(std::forward<K>(kind)) {}

  // The kind's name ("peer_changed").
  std::string_view name() const;
  // The JSON object, members in their fixed order.
  nlohmann::ordered_json serialize() const;

  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value);
  }
};

}  // namespace vz_sync
