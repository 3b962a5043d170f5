#pragma once
// Where the copies are. Copy counting decides, for one version of one file, which stores hold it
// and how (durably, as a cache, or only by a state too old to trust), and whether a store may give
// its own copy up; the reports of replica states, container health and file replicas are built on
// it, and the retention and eviction passes ask it before they drop anything.
//
// A local store's copy is judged by the chunks really present in it; any other store's copy is
// known only through its signed replica state, and only states that passed the acceptance test
// (Node::accept_replica) are ever read here.
//
// Times are wall-clock milliseconds from the node's clock; a clock value's milliseconds are its
// value >> 16. Differences that would go negative count as 0.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/meta.hpp"
#include "vz_meta/replica.hpp"
#include "vz_sync/status.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {

class Node;

inline constexpr std::uint64_t kDayMs = 86'400'000;

// Every accepted replica state by (store, container).
using ReplicaMap = std::map<StoreContainer, vz_meta::SignedReplicaState>;

// How a store holds a version. JSON "durable", "cached", "unconfirmed".
enum class CopyKind : std::uint8_t {
  // Held by a store pinned for the container.
  Durable = 0,
  // Held by a store that is not pinned (Online or None).
  Cached = 1,
  // Shown by a replica state older than its store's presumed-lost window.
  Unconfirmed = 2,
};
// Keeps the signed state (compact binary encoding) in a removable store's own database, so
// whoever attaches the store next learns it.
vz_store::StoreResult<void> keep_replica_in_store(const vz_store::Db& db, const vz_meta::Id16& container,
                                                  std::span<const std::uint8_t> encoded);

std::string_view copy_kind_name(CopyKind kind);
void to_json(nlohmann::json& j, CopyKind kind);

// The stores copies are counted on, ascending by id: not removed, and a built-in store only while
// its device is an active member.
std::vector<const vz_meta::StoreInfo*> eligible_stores(const vz_meta::ZarnState& zarn);

// Whether policy `p` keeps at least what the container's policy `h` keeps: for each limit, p's is
// unset, or h's is set and at most p's.
bool keeps_history(const vz_meta::HistoryPolicy& p, const vz_meta::HistoryPolicy& h);

// now_ms minus the state's milliseconds, 0 for a state from the future.
std::uint64_t state_age_ms(const vz_meta::ReplicaState& state, std::uint64_t now_ms);

// The host of a state with these log seqs had received `v`: its author's seq there is at least
// v's (an author not listed counts as 0).
bool state_covers(const vz_meta::AuthorSeqs& log_seqs, const vz_meta::Version& v);

// Whether the state shows `v`, a version of the container whose fold is given, as held by its
// store: the host had received v, and v is listed as extra, or was a head the state calls
// complete, or was history its policy keeps and the state calls history-complete.
bool store_has(const vz_meta::ReplicaState& state, const vz_meta::ContainerFold& fold, const vz_meta::Version& v);

// The copy-counting view of one computation. Made and used under the metadata lock (`meta` is
// the locked engine): the zarn state and the folds stay as they are meanwhile, and so do the
// replica states, which change only under the metadata lock too; the view takes its copy of them
// under "replicas" and releases that lock at once, so that what the counting itself takes (a
// version's reference list, a store's present set) never waits behind it.
class Holders {
 public:
  // The view over the node's replica states, its local stores, the clock read now and its grace
  // period of the copy-holding rules.
  static Holders make(Node& node, const vz_meta::Meta& meta);

  // None when `store` is not one of this device's local stores, or the version is unknown or a
  // deletion; otherwise whether the store holds every chunk of the version (false when its list
  // of chunks cannot be completed here).
  std::optional<bool> local_has(const Id16& store, const Id16& container, const Id32& version) const;
  // The stores holding the version and how, in eligible-store order. Empty when the container's
  // fold is not loaded or the version is unknown.
  std::vector<std::pair<Id16, CopyKind>> copies(const Id16& container, const Id32& version) const;
  // The pinned stores (other than `exclude`) that hold the version durably, in eligible-store
  // order; for a history version (`head` false) only stores keeping the container's history.
  std::vector<Id16> durable(const Id16& container, const Id32& version, const std::optional<Id16>& exclude,
                            bool head) const;
  // Distinct locations of the stores; stores without a location (or unknown, or removed) count
  // together as one.
  std::uint64_t distinct_locations(const std::vector<Id16>& stores) const;
  // Whether `store` may drop its copy: never within the grace period after its obligations for
  // the container changed; otherwise when the other durable copies meet the container's targets.
  // True for a container the zarn does not know.
  bool may_drop(const Id16& store, const Id16& container, const Id32& version, bool head) const;

  // The state of (store, container); null without one.
  const vz_meta::SignedReplicaState* state_of(const Id16& store, const Id16& container) const;
  const ReplicaMap& states() const { return states_; }
  std::uint64_t now_ms() const { return now_ms_; }
  // The state's age is at most its store's presumed-lost window.
  bool fresh(const vz_meta::ReplicaState& state) const;

 private:
  Holders(Node& node, const vz_meta::Meta& meta, ReplicaMap states, std::vector<std::shared_ptr<StoreCtx>> locals,
          std::uint64_t now_ms, std::uint64_t grace_ms);
  const vz_meta::ContainerFold* fold_of(const Id16& container) const;
  // local_has with the fold and version already found.
  std::optional<bool> local_has_version(const Id16& store, const Id16& container, const vz_meta::Version& v) const;
  bool counts_durably(const vz_meta::StoreInfo& s, const Id16& container, const vz_meta::ContainerFold& fold,
                      const vz_meta::Version& v, const std::optional<vz_meta::Hlc>& changed, bool head) const;

  Node* node_;
  const vz_meta::Meta* meta_;
  ReplicaMap states_;
  std::vector<std::shared_ptr<StoreCtx>> locals_;
  std::uint64_t now_ms_ = 0;
  std::uint64_t grace_ms_ = 0;
};

// One row of the local-status report.
struct LocalStatus {
  Id16 store{};
  Id16 container{};
  vz_meta::Mode mode = vz_meta::Mode::None;
  bool complete = false;
  bool history_complete = false;
  std::uint64_t missing_chunks = 0;
  std::uint64_t versions_held = 0;
  bool draining = false;
  bool low_space = false;
  std::optional<std::string> error;

  friend bool operator==(const LocalStatus&, const LocalStatus&) = default;
};
// Members in ascending key order; ids as arrays of bytes (made hex by the control interface).
void to_json(nlohmann::json& j, const LocalStatus& row);

// The error text a state carries for a store short of space.
inline constexpr std::string_view kLowSpaceText = "low space: fetching is paused";

// A condition of a container's health, in the order they are reported. JSON "ok", "syncing",
// "unverified", "under-located", "under-replicated", "misconfigured", "low-space",
// "backup-overdue", "at-risk", "integrity".
enum class Health : std::uint8_t {
  // Nothing else holds.
  Ok = 0,
  // A pinned store has no state for the container, or an incomplete one.
  Syncing = 1,
  // A pinned store's last verification is older than its scrub interval.
  Unverified = 2,
  // A file has enough durable copies, in too few locations.
  UnderLocated = 3,
  // A file has fewer durable copies than the container's target.
  UnderReplicated = 4,
  // The pinned stores cannot meet the container's targets or keep its history.
  Misconfigured = 5,
  // A pinned store is short of space.
  LowSpace = 6,
  // A pinned store lags behind by more than its limit.
  BackupOverdue = 7,
  // A file is held by fewer than two stores in any form.
  AtRisk = 8,
  // A pinned store has damaged chunks not yet repaired.
  Integrity = 9,
};
std::string_view health_name(Health h);
void to_json(nlohmann::json& j, Health h);

// A pinned store lagging behind its container.
struct BehindInfo {
  Id16 store{};
  std::string store_name;
  // Whole days of lag.
  std::uint64_t days_behind = 0;
  // The store's max_behind_days for the container.
  std::uint32_t limit = 0;

  friend bool operator==(const BehindInfo&, const BehindInfo&) = default;
};
void to_json(nlohmann::json& j, const BehindInfo& b);

struct ContainerHealth {
  Id16 container{};
  std::string name;
  // Each condition that holds, once, in the enumeration's order; ["ok"] alone when none does.
  std::vector<Health> conditions;
  // Files counted: existing, not directories, not empty.
  std::uint64_t files = 0;
  // Paths (empty when unknown) of files with too few durable copies, of files with enough copies
  // in too few locations, and of files held by fewer than two stores.
  std::vector<std::string> under_replicated;
  std::vector<std::string> under_located;
  std::vector<std::string> at_risk;
  // Smallest durable copies and distinct locations over the counted files; 0 without any.
  std::uint64_t min_copies = 0;
  std::uint64_t min_locations = 0;
  // The pinned stores that are overdue.
  std::vector<BehindInfo> overdue;

  friend bool operator==(const ContainerHealth&, const ContainerHealth&) = default;
};
void to_json(nlohmann::json& j, const ContainerHealth& c);

// What one store holds of a file's current version, as far as this device knows.
struct StoreCopy {
  Id16 store{};
  std::string store_name;
  // The name of the store's location; none without one.
  std::optional<std::string> location;
  // The store's effective mode for the container.
  vz_meta::Mode mode = vz_meta::Mode::None;
  // The store can be reached now.
  bool connected = false;
  // How the store holds the winner; none when it is not counted.
  std::optional<CopyKind> copy;
  // The newest version of the file its host had received when it made its state; its
  // modification time (none for a deletion) and its author's name.
  std::optional<Id32> version;
  std::optional<std::int64_t> version_mtime_ns;
  std::optional<std::string> version_author;
  // From its state; 0 without one.
  std::uint64_t last_scrub_ms = 0;
  std::uint64_t state_age_ms = 0;

  friend bool operator==(const StoreCopy&, const StoreCopy&) = default;
};
void to_json(nlohmann::json& j, const StoreCopy& c);

// Where the copies of one file's current version are.
struct FileReplicas {
  std::string path;
  Id16 file{};
  Id32 winner{};
  std::uint64_t durable_copies = 0;
  // Distinct locations of the durable copies.
  std::uint64_t locations = 0;
  std::uint64_t cached_copies = 0;
  std::uint64_t unconfirmed_copies = 0;
  // One row per store that has a mode for the container or a state, ascending by store id.
  std::vector<StoreCopy> stores;

  friend bool operator==(const FileReplicas&, const FileReplicas&) = default;
};
void to_json(nlohmann::json& j, const FileReplicas& f);

}  // namespace vz_sync
