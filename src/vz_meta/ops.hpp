#pragma once
// Operation bodies: the membership and administration operations of the zarn log (`ZarnOp`), the
// file operations of a container log (`FileOp`) and the unencrypted zarn-log bodies (`PlainOp`).
// A ZarnOp or FileOp is encoded with `encode` and sealed into an envelope; a PlainOp travels in the
// envelope as it is.
//
// Each is an enumeration: the variant index (the position in the `std::variant`) as a u32 varint,
// then the variant's fields in the order declared below (compact binary encoding). "opt opt T"
// (std::optional<std::optional<T>>) tells apart: 00 leave unchanged, 01 00 clear, 01 01 v set.
//
//   ZarnOp   0 AddDevice{info, role}            1 RemoveDevice{device, final_seqs}
//            2 RenameDevice{device, name}       3 SetRole{device, role}
//            4 ReportFork{first, second, final_seqs}
//            5 CreateContainer{id, name}        6 UpdateContainer{id, name?, target_copies?,
//              target_locations?, history?, history_copies?, commit_mode?, default_mode?}
//            7 DeleteContainer{id}              8 RestoreContainer{id}
//            9 Grant{container, device, epoch, sealed_key}
//           10 RevokeGrant{container, device}  11 RequestGrant{container}
//           12 RotateContainerKey{container, epoch, sealed, wrapped_prev}
//           13 AddStore{id, name}              14 UpdateStore{id, name?, location??,
//              scrub_interval_days?, presumed_lost_after_days?}
//           15 RemoveStore{id}                 16 SetStoreSettings{store, container, mode?,
//              cache_limit_bytes?, read_only?, storage_path??, history?, max_behind_days??}
//           17 AddLocation{id, name}           18 RemoveLocation{id}
//   FileOp   0 Put{file, supersedes, entry, committed}
//            1 Delete{file, supersedes, to_trash}
//            2 Commit{message?, versions}
//   PlainOp  0 Genesis{info, created}          1 RotateZarnKey{epoch, sealed, wrapped_prev}
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vz_meta/device.hpp"
#include "vz_meta/entry.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

using Bytes = std::vector<std::uint8_t>;
// Per log, the last sequence number of a removed device that stays accepted.
using FinalSeqs = std::vector<std::pair<LogId, std::uint64_t>>;
// Per device id, a key sealed to that device.
using SealedKeys = std::vector<std::pair<Id32, Bytes>>;

struct ZarnOpAddDevice {
  DeviceInfo info{};
  Role role = Role::Member;
  VZ_META_RECORD(ZarnOpAddDevice, info, role)
};

struct ZarnOpRemoveDevice {
  Id32 device{};
  FinalSeqs final_seqs{};
  VZ_META_RECORD(ZarnOpRemoveDevice, device, final_seqs)
};

struct ZarnOpRenameDevice {
  Id32 device{};
  std::string name{};
  VZ_META_RECORD(ZarnOpRenameDevice, device, name)
};

struct ZarnOpSetRole {
  Id32 device{};
  Role role = Role::Member;
  VZ_META_RECORD(ZarnOpSetRole, device, role)
};

// `first` and `second` are two complete encoded envelopes signed by one device at one place.
struct ZarnOpReportFork {
  Bytes first{};
  Bytes second{};
  FinalSeqs final_seqs{};
  VZ_META_RECORD(ZarnOpReportFork, first, second, final_seqs)
};

struct ZarnOpCreateContainer {
  Id16 id{};
  std::string name{};
  VZ_META_RECORD(ZarnOpCreateContainer, id, name)
};

// Present options change; absent ones stay.
struct ZarnOpUpdateContainer {
  Id16 id{};
  std::optional<std::string> name{};
  std::optional<std::uint8_t> target_copies{};
  std::optional<std::uint8_t> target_locations{};
  std::optional<HistoryPolicy> history{};
  std::optional<std::uint8_t> history_copies{};
  std::optional<CommitMode> commit_mode{};
  std::optional<Mode> default_mode{};
  VZ_META_RECORD(ZarnOpUpdateContainer, id, name, target_copies, target_locations, history, history_copies,
                 commit_mode, default_mode)
};

struct ZarnOpDeleteContainer {
  Id16 id{};
  VZ_META_RECORD(ZarnOpDeleteContainer, id)
};

struct ZarnOpRestoreContainer {
  Id16 id{};
  VZ_META_RECORD(ZarnOpRestoreContainer, id)
};

// `sealed_key` is the container key of `epoch` sealed to the device's key-exchange key.
struct ZarnOpGrant {
  Id16 container{};
  Id32 device{};
  std::uint32_t epoch = 0;
  Bytes sealed_key{};
  VZ_META_RECORD(ZarnOpGrant, container, device, epoch, sealed_key)
};

struct ZarnOpRevokeGrant {
  Id16 container{};
  Id32 device{};
  VZ_META_RECORD(ZarnOpRevokeGrant, container, device)
};

// The requesting device is the envelope's author.
struct ZarnOpRequestGrant {
  Id16 container{};
  VZ_META_RECORD(ZarnOpRequestGrant, container)
};

// `sealed`: the new key per device; `wrapped_prev`: the previous epoch's key under the new one.
struct ZarnOpRotateContainerKey {
  Id16 container{};
  std::uint32_t epoch = 0;
  SealedKeys sealed{};
  Bytes wrapped_prev{};
  VZ_META_RECORD(ZarnOpRotateContainerKey, container, epoch, sealed, wrapped_prev)
};

struct ZarnOpAddStore {
  Id16 id{};
  std::string name{};
  VZ_META_RECORD(ZarnOpAddStore, id, name)
};

struct ZarnOpUpdateStore {
  Id16 id{};
  std::optional<std::string> name{};
  std::optional<std::optional<Id16>> location{};
  std::optional<std::uint32_t> scrub_interval_days{};
  std::optional<std::uint32_t> presumed_lost_after_days{};
  VZ_META_RECORD(ZarnOpUpdateStore, id, name, location, scrub_interval_days, presumed_lost_after_days)
};

struct ZarnOpRemoveStore {
  Id16 id{};
  VZ_META_RECORD(ZarnOpRemoveStore, id)
};

// The settings of one container on one store; absent fields stay.
struct ZarnOpSetStoreSettings {
  Id16 store{};
  Id16 container{};
  std::optional<Mode> mode{};
  std::optional<std::uint64_t> cache_limit_bytes{};
  std::optional<bool> read_only{};
  std::optional<std::optional<std::string>> storage_path{};
  std::optional<StoreHistory> history{};
  std::optional<std::optional<std::uint32_t>> max_behind_days{};
  VZ_META_RECORD(ZarnOpSetStoreSettings, store, container, mode, cache_limit_bytes, read_only, storage_path, history,
                 max_behind_days)
};

struct ZarnOpAddLocation {
  Id16 id{};
  std::string name{};
  VZ_META_RECORD(ZarnOpAddLocation, id, name)
};

struct ZarnOpRemoveLocation {
  Id16 id{};
  VZ_META_RECORD(ZarnOpRemoveLocation, id)
};

struct ZarnOp {
  using AddDevice = ZarnOpAddDevice;
  using RemoveDevice = ZarnOpRemoveDevice;
  using RenameDevice = ZarnOpRenameDevice;
  using SetRole = ZarnOpSetRole;
  using ReportFork = ZarnOpReportFork;
  using CreateContainer = ZarnOpCreateContainer;
  using UpdateContainer = ZarnOpUpdateContainer;
  using DeleteContainer = ZarnOpDeleteContainer;
  using RestoreContainer = ZarnOpRestoreContainer;
  using Grant = ZarnOpGrant;
  using RevokeGrant = ZarnOpRevokeGrant;
  using RequestGrant = ZarnOpRequestGrant;
  using RotateContainerKey = ZarnOpRotateContainerKey;
  using AddStore = ZarnOpAddStore;
  using UpdateStore = ZarnOpUpdateStore;
  using RemoveStore = ZarnOpRemoveStore;
  using SetStoreSettings = ZarnOpSetStoreSettings;
  using AddLocation = ZarnOpAddLocation;
  using RemoveLocation = ZarnOpRemoveLocation;

  std::variant<AddDevice, RemoveDevice, RenameDevice, SetRole, ReportFork, CreateContainer, UpdateContainer,
               DeleteContainer, RestoreContainer, Grant, RevokeGrant, RequestGrant, RotateContainerKey, AddStore,
               UpdateStore, RemoveStore, SetStoreSettings, AddLocation, RemoveLocation>
      value{};
  VZ_META_VARIANT(ZarnOp)
};

// A new version of `file`, replacing the versions named in `supersedes`.
struct FileOpPut {
  Id16 file{};
  std::vector<Id32> supersedes{};
  Entry entry{};
  // The version counts as committed from the start.
  bool committed = false;
  VZ_META_RECORD(FileOpPut, file, supersedes, entry, committed)
};

// Deletes `file`, replacing the named versions; `to_trash` keeps it restorable.
struct FileOpDelete {
  Id16 file{};
  std::vector<Id32> supersedes{};
  bool to_trash = false;
  VZ_META_RECORD(FileOpDelete, file, supersedes, to_trash)
};

struct FileOpCommit {
  std::optional<std::string> message{};
  std::vector<Id32> versions{};
  VZ_META_RECORD(FileOpCommit, message, versions)
};

struct FileOp {
  using Put = FileOpPut;
  using Delete = FileOpDelete;
  using Commit = FileOpCommit;

  std::variant<Put, Delete, Commit> value{};
  VZ_META_VARIANT(FileOp)
};

// The founding operation of a zarn; `created` is wall-clock milliseconds.
struct PlainOpGenesis {
  DeviceInfo info{};
  std::uint64_t created = 0;
  VZ_META_RECORD(PlainOpGenesis, info, created)
};

struct PlainOpRotateZarnKey {
  std::uint32_t epoch = 0;
  SealedKeys sealed{};
  Bytes wrapped_prev{};
  VZ_META_RECORD(PlainOpRotateZarnKey, epoch, sealed, wrapped_prev)
};

struct PlainOp {
  using Genesis = PlainOpGenesis;
  using RotateZarnKey = PlainOpRotateZarnKey;

  std::variant<Genesis, RotateZarnKey> value{};
  VZ_META_VARIANT(PlainOp)
};

// The encoding of an operation: the plaintext an envelope seals. Cannot fail for an in-memory value
// (a text that is not UTF-8 stops the process).
Bytes encode(const ZarnOp& op);
Bytes encode(const FileOp& op);

}  // namespace vz_meta
