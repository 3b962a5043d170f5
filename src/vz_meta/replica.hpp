#pragma once
// The replica record: the health of one container's copy on one store, signed by the device that
// hosts the store. Hosts publish the records of their local stores to peers, who keep the ones
// they accept; the records are stored in meta.db and, for a detached removable store, in its own
// store.db.
//
// Binary form (compact binary encoding), the form that is signed, sent and stored:
//   ReplicaState        store [16], host [32], container [16], hlc u64, mode (one variant byte),
//                       attached bool, log_seqs seq of ([32], u64), complete bool,
//                       history {max_versions opt u32, max_age_days opt u32}, history_complete bool,
//                       synced_seqs seq of ([32], u64), extra_files seq of ([16], [32]),
//                       live_bytes u64, history_bytes u64, cache_bytes u64, free_bytes u64,
//                       last_scrub_ms u64, scrub_unrepaired u32, error opt text
//   SignedReplicaState  the ReplicaState, then the 64-byte Ed25519 signature of the host over the
//                       ReplicaState's encoding. No framing: bytes after it are ignored.
// The signature is always checked over a fresh encoding of the decoded state; the encoding is
// canonical, so it re-encodes to the bytes that were signed.
//
// JSON form of a ReplicaState: an object with one member per field, named as the fields and
// written in ascending name order; ids as lower-case hex, mode as "Pinned" / "Online" / "None",
// history as {"max_age_days": n|null, "max_versions": n|null}, pairs as two-element arrays, error a
// string or null. The signature is never part of it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_crypto/sign.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"
#include "vz_meta/zarn_state.hpp"

namespace vz_meta {

// Per author, a seq of the container's log.
using AuthorSeqs = std::vector<std::pair<Id32, std::uint64_t>>;
// (file id, version id) pairs.
using FileVersions = std::vector<std::pair<Id16, Id32>>;

struct ReplicaState {
  // The store described.
  Id16 store{};
  // The device that hosts the store and signs the record.
  Id32 host{};
  Id16 container{};
  // The host's clock value when the record was made; the greater is the newer.
  Hlc hlc;
  // The store's mode for the container.
  Mode mode = Mode::None;
  // The store was in use by its host.
  bool attached = false;
  // Per author, the highest seq of the container's log the host holds.
  AuthorSeqs log_seqs;
  // The store holds the content of the container's current versions.
  bool complete = false;
  // The history policy the store applies to the container.
  HistoryPolicy history;
  // The store also holds the earlier versions its policy keeps.
  bool history_complete = false;
  // Per author, the seq up to which the store's content is synchronised.
  AuthorSeqs synced_seqs;
  // Single file versions whose content the store holds in addition.
  FileVersions extra_files;
  std::uint64_t live_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t last_scrub_ms = 0;
  // Damaged chunks the last scrub could not repair.
  std::uint32_t scrub_unrepaired = 0;
  // A problem of the replica to show to users.
  std::optional<std::string> error;

  VZ_META_RECORD(ReplicaState, store, host, container, hlc, mode, attached, log_seqs, complete, history,
                 history_complete, synced_seqs, extra_files, live_bytes, history_bytes, cache_bytes, free_bytes,
                 last_scrub_ms, scrub_unrepaired, error)
};

void to_json(nlohmann::json& j, const ReplicaState& state);

struct SignedReplicaState {
  ReplicaState state;
  Sig sig{};
  VZ_META_RECORD(SignedReplicaState, state, sig)

  // Signs the encoding of `state` with `seed`, which must be the seed of the device named in `host`.
  static SignedReplicaState sign(ReplicaState state, const vz_crypto::SigningSeed& seed);
  // The signature is valid under `host` over a fresh encoding of `state`; false also when `host` is
  // no valid public key.
  bool verify() const;
  // Whether a peer's record may be kept: the host is an active physical device, the store is known
  // and not removed, a built-in store is reported only by its own device, and the signature holds
  // (checked last).
  bool acceptable(const ZarnState& zarn) const;
};

}  // namespace vz_meta
