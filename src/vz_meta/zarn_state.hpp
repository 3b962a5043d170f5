#pragma once
// ZarnState: the folded zarn log. Who the devices are and what they may do, which containers,
// stores and locations exist, who holds which container, the per-store settings of each container,
// the pending grant requests and the current zarn key epoch. It is built only by `fold_zarn`
// (zarn.hpp), always as a whole, and every authorisation question of the system is answered by
// its queries. A plain value: no locks, no clock, no input or output; every query is a pure function
// of the state and its arguments.
//
// Stored blob forms (compact binary encoding):
//   ContainerOptions        name text, target_copies u8, target_locations u8,
//                           history {max_versions opt u32, max_age_days opt u32}, history_copies u8,
//                           commit_mode (OnSave 0 | Auto 1 + minutes u32 | Manual 2),
//                           default_mode (Pinned 0 | Online 1 | None 2)
//     a new container named "a": 01 61 02 01 00 01 1e 01 01 0a 01
//   StoreContainerSettings  mode, cache_limit_bytes u64, read_only bool, storage_path opt text,
//                           history (Inherit 0 | Custom 1 + policy), max_behind_days opt u32,
//                           assigned opt u64, obligations_changed opt u64
//     a removable store without explicit settings: 02 80 80 80 80 28 00 00 00 01 1e 00 00
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vz_meta/device.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

// Why a device is no longer active.
struct Removal {
  // The removing operation (RemoveDevice or ReportFork).
  Stamp at;
  // Per log, the highest seq of the removed device whose operations still count; a log that is
  // absent counts as 0 (none of them).
  std::map<LogId, std::uint64_t> final_seqs;
  // The removal came from a fork report.
  bool forked = false;

  friend bool operator==(const Removal&, const Removal&) = default;
  // The final seq of `log` (0 when not listed).
  std::uint64_t final_seq(const LogId& log) const;
};

// One device ever admitted; removed devices stay for ever.
struct DeviceState {
  DeviceInfo info;
  Role role = Role::Member;
  // The operation that admitted it (the genesis or AddDevice).
  Stamp added;
  std::optional<Removal> removed;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
  bool active() const { return !removed.has_value(); }
  bool physical() const { return info.kind.get_if<DeviceKind::Physical>() != nullptr; }
};

// The options of a container. Its encoding is the stored `options` blob.
struct ContainerOptions {
  std::string name;
  std::uint8_t target_copies = 2;
  std::uint8_t target_locations = 1;
  HistoryPolicy history{std::nullopt, 30};
  std::uint8_t history_copies = 1;
  CommitMode commit_mode{CommitMode::Auto{10}};
  // The mode a device's built-in store takes for the container when the device holds a grant and
  // no explicit mode is set.
  Mode default_mode = Mode::Online;
  VZ_META_RECORD(ContainerOptions, name, target_copies, target_locations, history, history_copies, commit_mode,
                 default_mode)

  // The options a new container named `name` gets.
  static ContainerOptions created(std::string name);
  Bytes serialize() const { return encode_to_vec(*this); }
};

// One container ever created; deleted containers stay.
struct ContainerInfo {
  Id16 id{};
  ContainerOptions options;
  // The author of the creating operation.
  Id32 creator{};
  Stamp created;
  // The deleting operation, absent while the container is live.
  std::optional<Stamp> deleted;
  // The current key epoch: 0 at creation, +1 per applied rotation.
  std::uint32_t epoch = 0;

  friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

struct StoreKindBuiltin {
  Id32 device{};
  VZ_META_RECORD(StoreKindBuiltin, device)
};
struct StoreKindRemovable {
  VZ_META_RECORD(StoreKindRemovable)
};
// A device's built-in store (owned by that device) or a removable store.
struct StoreKind {
  using Builtin = StoreKindBuiltin;
  using Removable = StoreKindRemovable;
  std::variant<Builtin, Removable> value;
  VZ_META_VARIANT(StoreKind)
};

struct StoreInfo {
  // For a built-in store, builtin_store_id of its device.
  Id16 id{};
  StoreKind kind;
  // Set for removable stores; a built-in store is shown by its device's name.
  std::optional<std::string> name;
  std::optional<Id16> location;
  std::uint32_t scrub_interval_days = 30;
  std::uint32_t presumed_lost_after_days = 30;
  bool removed = false;

  friend bool operator==(const StoreInfo&, const StoreInfo&) = default;
  // The owning device of a built-in store; null for a removable store.
  const Id32* builtin_device() const;
};

// One period of access: from `start` (included) to `end` (excluded), open while `end` is absent.
struct GrantInterval {
  Stamp start;
  std::optional<Stamp> end;
  VZ_META_RECORD(GrantInterval, start, end)
};

// One device's access to one container, with its history.
struct GrantState {
  // Oldest first; at most the last one is open.
  std::vector<GrantInterval> intervals;
  // The highest container key epoch any applied grant for this pair carried.
  std::uint32_t epoch = 0;

  friend bool operator==(const GrantState&, const GrantState&) = default;
  bool open() const { return !intervals.empty() && !intervals.back().end.has_value(); }
};

// The settings operations have set for one container on one store; absent fields were never set.
struct ExplicitSettings {
  std::optional<Mode> mode;
  std::optional<std::uint64_t> cache_limit_bytes;
  std::optional<bool> read_only;
  // Present and empty: explicitly cleared.
  std::optional<std::optional<std::string>> storage_path;
  std::optional<StoreHistory> history;
  // Present and empty: explicitly no limit.
  std::optional<std::optional<std::uint32_t>> max_behind_days;
  // The first applied settings operation that gave the pair a mode other than None.
  std::optional<Hlc> assigned;
  // The last applied settings operation that set the mode or the history.
  std::optional<Hlc> obligations_changed;

  friend bool operator==(const ExplicitSettings&, const ExplicitSettings&) = default;
};

inline constexpr std::uint64_t kDefaultCacheLimitBytes = 10'737'418'240;  // 10 GiB
inline constexpr std::uint32_t kDefaultMaxBehindDays = 30;
inline constexpr std::uint32_t kDefaultHistoryDays = 30;

// The effective settings of one container on one store. Its encoding is the stored `settings` blob.
struct StoreContainerSettings {
  Mode mode = Mode::None;
  std::uint64_t cache_limit_bytes = kDefaultCacheLimitBytes;
  bool read_only = false;
  std::optional<std::string> storage_path;
  StoreHistory history;
  std::optional<std::uint32_t> max_behind_days;
  std::optional<Hlc> assigned;
  std::optional<Hlc> obligations_changed;
  VZ_META_RECORD(StoreContainerSettings, mode, cache_limit_bytes, read_only, storage_path, history, max_behind_days,
                 assigned, obligations_changed)

  Bytes serialize() const { return encode_to_vec(*this); }
};

// A device asking for access to a container.
struct GrantRequest {
  Id16 container{};
  // The requesting author.
  Id32 device{};
  Hlc hlc;

  friend bool operator==(const GrantRequest&, const GrantRequest&) = default;
};

using GrantKey = std::pair<Id16, Id32>;     // (container, device)
using SettingsKey = std::pair<Id16, Id16>;  // (store, container)

struct ZarnState {
  Id32 zarn_id{};
  std::map<Id32, DeviceState> devices;
  std::map<Id16, ContainerInfo> containers;
  std::map<Id16, StoreInfo> stores;
  std::map<Id16, std::string> locations;
  std::map<GrantKey, GrantState> grants;
  std::map<SettingsKey, ExplicitSettings> explicit_settings;
  // Pending requests, in the order they were applied.
  std::vector<GrantRequest> requests;
  std::uint32_t zarn_epoch = 0;
  // Every zarn-log operation the fold applied, the genesis included.
  std::set<Id32> applied;
  // The greatest clock value among all operations handed to the fold, applied or not.
  Hlc latest;

  friend bool operator==(const ZarnState&, const ZarnState&) = default;

  // The state of zarn `zarn_id` before any operation.
  static ZarnState empty(const Id32& zarn_id);

  // ---- Names ----
  // A store's display name: its device's name for a built-in store whose device is known, its own
  // name for a named removable store, otherwise the first 4 id bytes as 8 hex digits (the device id
  // for a built-in store, the store id otherwise).
  std::string store_name(const Id16& store) const;
  // The first store in id order that is not removed and whose display name equals `name` exactly.
  const StoreInfo* store_by_name(std::string_view name) const;
  // The device's name; for an unknown device the first 4 id bytes as 8 hex digits.
  std::string device_name(const Id32& device) const;

  // ---- Devices ----
  // Active devices whose role is Admin.
  std::size_t admin_count() const;
  bool is_admin(const Id32& device) const;
  // The active device (null when unknown or removed).
  const DeviceState* active_device(const Id32& device) const;
  // The first active device in id order that is the recovery identity of `store`.
  const DeviceState* recovery_device(const Id16& store) const;
  // Active physical devices, in id order.
  std::vector<const DeviceState*> active_physical() const;

  // ---- Containers and stores ----
  // The store; null when unknown or removed.
  const StoreInfo* store(const Id16& id) const;
  // The container, deleted ones included; null when unknown.
  const ContainerInfo* container(const Id16& id) const;
  // Containers that are not deleted, in id order.
  std::vector<const ContainerInfo*> live_containers() const;
  // Stores that are not removed, in id order.
  std::vector<const StoreInfo*> live_stores() const;

  // ---- Grants ----
  // The device is active and holds an open grant on the container.
  bool has_grant(const Id16& container, const Id32& device) const;
  // Exactly the devices for which has_grant is true, ascending by id.
  std::vector<Id32> grant_holders(const Id16& container) const;
  // Whether a file operation of the container's log (author, seq, stamp = (hlc, author)) may stand.
  bool authorises_file_op(const Id16& container, const Id32& author, std::uint64_t seq, const Stamp& stamp) const;
  // Changes whenever the answer of authorises_file_op for the container could change: its deletion
  // stamp, every grant interval on it, and the final seqs of removed grant holders.
  Bytes auth_fingerprint(const Id16& container) const;

  // ---- Settings ----
  // The effective settings of a container on a store: explicit values over defaults, and a mode
  // that is None whenever the store may not hold the container.
  StoreContainerSettings settings(const Id16& store, const Id16& container) const;
  // The store's own history policy for the container, else the container's, else 30 days.
  HistoryPolicy effective_history(const Id16& store, const Id16& container) const;

  // A deterministic text rendering of every field, maps in key order. Equal states give equal
  // texts and different states different texts; the engine's state hash is built over it.
  std::string dump() const;
};

}  // namespace vz_meta
