#pragma once
// Meta: the metadata engine of one device. It holds the zarn state folded from the zarn log, the
// key ring, the device's identity, the clock, every stored zarn-log operation with its decoded
// body, and one loaded container fold (a Slot) for every container whose keys the device holds.
// Everything it derives is mirrored into meta.db (meta_mirror.hpp) and can be rebuilt from the
// `ops` and `keys` tables.
//
// A plain value without locks of its own: the node uses it only under its metadata lock. It is
// re-entered (authoring ingests, ingesting a zarn operation refreshes, which replaces `state_` and
// rebuilds folds), so its code holds no reference or iterator into `state_`, `slots_`,
// `zarn_items_`, `zarn_ops_` or a fold across a call that may refresh.
//
// Values kept in the `local` table:
//   "zarn_id"  the 32-byte zarn id, raw
//   "hlc"      last_hlc as 8 bytes, big-endian
//   "halted"   the byte "1"; any stored value means this device's own log has forked
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vz/result.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_meta/clock.hpp"
#include "vz_meta/container_fold.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/error.hpp"
#include "vz_meta/identity.hpp"
#include "vz_meta/keyring.hpp"
#include "vz_meta/types.hpp"
#include "vz_meta/zarn.hpp"
#include "vz_meta/zarn_state.hpp"
#include "vz_store/db.hpp"

namespace vz_meta {

class PageTx;
struct CheckedEnvelope;

// One loaded container: its fold and the two fingerprints it was built under. The fold is rebuilt
// from the stored operations when either fingerprint changes.
struct Slot {
  // ZarnState::auth_fingerprint of the container when the fold was built.
  Bytes auth_fingerprint;
  ContainerFold fold;
  // KeyRing::fingerprint of the container when the fold was built.
  std::uint64_t keyring_fingerprint = 0;
};

// Per author, the highest stored seq of one log, in the order the database groups them.
using LogSeqs = std::vector<std::pair<Id32, std::uint64_t>>;
// What a database holds: per log (zarn log first, then containers by id), its authors' highest
// seqs. Logs without operations do not appear.
using Summary = std::vector<std::pair<LogId, LogSeqs>>;

// ---- ingest and authoring results (meta_ingest.cpp, meta_author.cpp) ----

// What a successful ingest did with an envelope.
struct IngestOutcome {
  // Stored and applied. `changed`: the files whose view changed; empty for a zarn-log operation and
  // for a container operation that was stored but could not be applied yet.
  struct Applied {
    LogId log;
    std::vector<FileId> changed;
  };
  // The same operation is already stored at its place. Nothing was written.
  struct Duplicate {};
  // The operation lies beyond the next seq expected from its author in its log. Nothing was written.
  struct Gap {};
  // A different operation is stored at (log, author, seq); the new one was not stored.
  struct Fork {
    LogId log;
    Id32 author{};
    std::uint64_t seq = 0;
  };
  std::variant<Applied, Duplicate, Gap, Fork> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// An authored file operation: its envelope and the files whose view changed.
struct AuthoredFile {
  OpEnvelope envelope;
  std::vector<FileId> changed;
};

// A file operation to author and the container whose log takes it.
struct FileOpFor {
  const Id16& container;
  const FileOp& op;
};

// ---- end of ingest and authoring results ----

class Meta {
 public:
  // The engine of zarn `zarn_id` before anything is loaded: the empty zarn state, no keys, no
  // stored operations, no slots, last_hlc 0, no mirror, not halted. Open, create and join build
  // every engine from this.
  static Meta empty(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity, const Id32& zarn_id);

  Meta(Meta&&) = default;
  Meta& operator=(Meta&&) = default;

  // Whether the database holds a zarn ("zarn_id" has a value of any length). A read error is
  // returned, never taken for an answer: a database that cannot be read is not an empty one.
  static vz_store::StoreResult<bool> has_zarn(const vz_store::Db& db);

  // Replaces the mirror database; null removes it.
  void set_mirror(std::shared_ptr<vz_store::Db> mirror) { mirror_ = std::move(mirror); }
  // Stores `env` in `mirror` as ingest stores it locally (a row already present stays as it is).
  // Without a mirror it does nothing.
  static vz_store::StoreResult<void> mirror_op(const vz_store::Db* mirror, const OpEnvelope& env);

  // What this engine's database holds, per log and author.
  vz_store::StoreResult<Summary> summary() const;
  // The (author, highest seq) pairs of one log.
  vz_store::StoreResult<LogSeqs> log_seqs(const LogId& log) const;
  // Issues the next own clock value (next_own_hlc of the last value and the wall clock), makes it
  // the last value and stores it under "hlc". A failing write is returned; the value stays issued
  // in memory, so the clock never goes back.
  vz_store::StoreResult<Hlc> issue_hlc();

  // The file operation of `env`, an envelope of container `container`'s log: opened with the first
  // key of the body's epoch that opens it (the preferred key first) and decoded. None for a plain
  // body, an epoch without keys, a body no key opens, or plaintext that is not a FileOp.
  static std::optional<FileOp> decode_file_op(const KeyRing& ring, const Id16& container, const OpEnvelope& env);

  // ---- zarn log and refresh (meta_refresh.cpp) ----

  // Reads every stored operation of the zarn log into the engine's table of zarn operations; ones
  // already there stay. Malformed "envelope" / "envelope version" for a stored row that does not
  // decode, Storage for a read error. Signatures and chains are not checked again.
  vz::Result<void, MetaError> load_zarn_log();

  // Brings everything derived from the zarn log up to date: decodes the zarn operations not yet
  // readable, folds the zarn state, learns every key sealed to this device or wrapped under a key it
  // holds (repeating while keys keep appearing, at most 64 times), saves the key ring when it
  // changed, mirrors the zarn tables and rebuilds the fold of every container whose authorisation
  // or keys changed. Errors are Storage, or Malformed for a stored container operation that does not
  // decode; what was done before an error stays done in memory.
  vz::Result<void, MetaError> refresh_zarn();

  // The chunk keys of (container, epoch), derived from the epoch's preferred key; none without one.
  std::optional<vz_crypto::ChunkKeys> chunk_keys(const Id16& container, std::uint32_t epoch) const;

  // ---- ingesting, authoring, opening, state hash (meta_ingest.cpp, meta_author.cpp,
  //      meta_open.cpp, meta_hash.cpp) ----

  // The engine of the zarn stored in `db` ("zarn_id"): key ring, clock value, halted flag and zarn
  // log read back, then refreshed. NotFound "no zarn in this database" when "zarn_id" is missing or
  // not 32 bytes; Storage for a read error; Malformed for a stored zarn operation that does not
  // decode; any error of the refresh. Writes nothing before the refresh.
  static vz::Result<Meta, MetaError> open(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity);
  // Founds a new zarn whose only member (an admin) is this device: signs the genesis, stores the zarn
  // id and a fresh zarn key of epoch 0, and ingests the genesis. Not one transaction: after a failure
  // "zarn_id" (and possibly the key) may stay stored.
  static vz::Result<Meta, MetaError> create(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity,
                                            std::string name, std::string platform);
  // Joins the existing zarn `zarn_id` knowing its genesis and one opened zarn key. Malformed for
  // genesis bytes that do not decode, Rejected "genesis does not match the zarn id" (nothing
  // written) when the genesis is not that zarn's, Storage, or any error of ingesting the genesis.
  static vz::Result<Meta, MetaError> join(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity,
                                          const Id32& zarn_id, std::span<const std::uint8_t> genesis,
                                          std::uint32_t epoch, vz_crypto::Key zarn_key);

  // Takes in one encoded envelope: decodes it, checks zarn, signature and chain, stores it (its
  // canonical encoding), observes its clock value and applies it (a zarn-log operation refreshes
  // the zarn state; a container operation is applied to its loaded fold). Errors: Malformed
  // "envelope" / "envelope version"; Rejected "genesis of another zarn", "wrong zarn", "bad
  // signature", "prev does not match", "seq" (nothing stored, clock unmoved); Storage; errors of
  // the refresh or of reporting a fork. An operation stored before a later step failed stays stored.
  vz::Result<IngestOutcome, MetaError> ingest(std::span<const std::uint8_t> bytes);
  // Ingests a page of envelopes as a peer sends them, each with its own result exactly as `ingest`
  // gives it, in order. The rows written for consecutive container-log operations share one
  // database transaction (each operation's derived rows stay atomic on their own); a zarn-log
  // operation, a fork and the end of the page commit it first. Should that transaction be lost to
  // a database error, the folds it touched are rebuilt from what is stored.
  std::vector<vz::Result<IngestOutcome, MetaError>> ingest_page(std::span<const Bytes> page);
  // Raises the log's own floor (the highest seq of this device's own operations a peer holds).
  void set_own_floor(const LogId& log, std::uint64_t seq);
  // Some log's own floor lies above this device's own stored seq there. A read error is returned.
  vz_store::StoreResult<bool> is_catching_up() const;

  // Authors a file operation in the container's log as this device and ingests it. Forked,
  // NotAllowed "no grant for this container", NotFound "container", NoKey "container", CatchingUp,
  // Storage, errors of ingest, Rejected "own op was not accepted". The version id of a put or delete
  // is the envelope's op id.
  vz::Result<AuthoredFile, MetaError> author_file(const Id16& container, const FileOp& op);
  // Authors the operations in order, each with the result `author_file` gives it, and stores them
  // in one database transaction: a result is handed out once that transaction is committed. An
  // operation refused or failing leaves the others authored; should the transaction be lost to a
  // database error, every operation in it gets that error and the folds are rebuilt from what is
  // stored.
  std::vector<vz::Result<AuthoredFile, MetaError>> author_files(std::span<const FileOpFor> ops);
  // Authors a zarn operation as `identity` (null: this device) and ingests it; whatever the
  // outcome, the envelope. Forked, NoKey "zarn", CatchingUp (own identity only), Storage, errors of
  // ingest.
  vz::Result<OpEnvelope, MetaError> author_zarn_as(const Identity* identity, const ZarnOp& op);
  vz::Result<OpEnvelope, MetaError> author_zarn(const ZarnOp& op) { return author_zarn_as(nullptr, op); }
  // Authors a plain zarn-log operation (the zarn key rotation) as this device and ingests it.
  vz::Result<OpEnvelope, MetaError> author_plain(const PlainOp& op);

  // BLAKE3 over the zarn state's dump and, per loaded container in id order, its id and its fold's
  // hash. Compared only with hashes made by the same program.
  std::array<std::uint8_t, 32> state_hash() const;

  // ---- end of ingesting, authoring, opening, state hash ----

  // ---- administration, key rotation, log copies and rebuild (meta_admin.cpp, meta_export.cpp) ----

  // Creates a container: a random id and key of epoch 0 (in the key ring and its table first), then
  // CreateContainer authored. NotAllowed "only an admin can create a container" when the fold
  // refused it; its key is forgotten then (the refused operation stays in the zarn log). Storage
  // when saving the key ring fails; errors of authoring.
  vz::Result<std::pair<Id16, OpEnvelope>, MetaError> create_container(std::string name);
  // Grants `device` the container: the preferred key of the container's current epoch sealed to
  // the grantee, authored as `as` (null: this device). NoKey "container" for an unknown container
  // or a current key not held; NotFound "device" for an unknown or removed grantee; Crypto; errors
  // of authoring. Whether the grant applies is the fold's decision.
  vz::Result<OpEnvelope, MetaError> grant_as(const Identity* as, const Id16& container, const Id32& device);
  // Revokes the grant, then rotates the container key when this device still holds a grant.
  vz::Result<void, MetaError> revoke_grant(const Id16& container, const Id32& device);
  // Removes a device (this device must be an active admin: else NotAllowed "only an admin can remove
  // a device", nothing authored), then rotates the zarn key and the key of every container the
  // device held that this device holds too. NotAllowed "the removal was not accepted" when the
  // device is still active afterwards (nothing rotated). A failed rotation leaves the removal in force.
  vz::Result<void, MetaError> remove_device(const Id32& device);
  // Moves the zarn key to the next epoch: a new key sealed to every active device, the previous key
  // wrapped under it, saved as preferred before the plain rotation is authored. NoKey "zarn",
  // Crypto, Storage (nothing authored; the new key stays in memory), errors of authoring.
  vz::Result<OpEnvelope, MetaError> rotate_zarn_key();
  // The same for a container, sealed to its grant holders. NoKey "container" for an unknown
  // container or a current key not held.
  vz::Result<OpEnvelope, MetaError> rotate_container_key(const Id16& container);
  // The current zarn key sealed to `kx_pk`: (epoch, 80 sealed bytes). NoKey "zarn", Crypto.
  vz::Result<std::pair<std::uint32_t, Bytes>, MetaError> seal_zarn_key_for(const Id32& kx_pk) const;
  // Opens a zarn key sealed by seal_zarn_key_for; needs no engine. Crypto when it does not open
  // (another secret, another zarn or epoch, damaged bytes); Malformed "zarn key" when it does not
  // hold 32 bytes.
  static vz::Result<vz_crypto::Key, MetaError> open_sealed_zarn_key(const Id32& zarn_id,
                                                                    const vz_crypto::KxSecret& kx_secret,
                                                                    std::uint32_t epoch,
                                                                    std::span<const std::uint8_t> sealed);
  // (epoch, preferred key) of the current zarn epoch; none when it is not held.
  std::optional<std::pair<std::uint32_t, vz_crypto::Key>> current_zarn_key() const;
  // (epoch, preferred key) of the container's current epoch; none for an unknown container (deleted
  // ones count as known) or a key not held.
  std::optional<std::pair<std::uint32_t, vz_crypto::Key>> current_container_key(const Id16& container) const;
  // This device is an active admin and some device was removed after the latest applied zarn key
  // rotation (any removal when none was applied).
  bool zarn_needs_rotation() const;
  // Containers, ascending, on which this device holds a grant and its current key, and some grant
  // interval ended after the latest applied rotation of that container's key (any ended interval
  // when none was applied).
  std::vector<Id16> containers_needing_rotation() const;
  // Per log (summary order) in which `device` has stored operations, its highest stored seq there.
  vz_store::StoreResult<FinalSeqs> final_seqs_of(const Id32& device) const;

  // Copies to `other`, per (log, author) of this database, the rows above other's highest seq for
  // the pair, envelopes unchanged, unverified; holes below that seq are not filled. The number of
  // rows inserted. Storage; Malformed for a stored envelope that does not decode. Rows inserted
  // before an error stay.
  vz::Result<std::uint64_t, MetaError> export_ops_to(const vz_store::Db& other) const;
  // Ingests from `other`, per (log, author) in key order (the zarn log first), the rows above this
  // database's highest seq for the pair. The number of operations applied; an operation ingest
  // refuses is skipped. Storage only for reads.
  vz::Result<std::uint64_t, MetaError> import_ops_from(const vz_store::Db& other);
  // Drops the derived rows (tree, commits, versions without a superseded time that are not
  // retained) and every fold and decoded zarn item, then refreshes: the zarn state and every
  // container whose keys are held are rebuilt from the stored operations.
  vz::Result<void, MetaError> rebuild_state();

  // ---- end of administration, key rotation, log copies and rebuild ----

  // ---- the engine's state ----

  const ZarnState& state() const { return state_; }
  const std::shared_ptr<vz_store::Db>& db() const { return db_; }
  const Clock& clock() const { return clock_; }
  const Identity& identity() const { return identity_; }
  const Id32& device_id() const { return identity_.device_id; }
  const Id32& zarn_id() const { return zarn_id_; }
  Hlc last_hlc() const { return last_hlc_; }
  const KeyRing& keyring() const { return keyring_; }
  bool halted() const { return halted_; }
  const std::shared_ptr<vz_store::Db>& mirror() const { return mirror_; }
  const std::map<Id32, OpEnvelope>& zarn_ops() const { return zarn_ops_; }
  // The decoded item of a stored zarn operation; null before the refresh has seen it.
  const ZarnItem* zarn_item(const Id32& op_id) const;
  // The loaded container's slot; null when its fold is not loaded.
  const Slot* slot(const Id16& container) const;
  // The ids of the loaded containers, ascending.
  std::vector<Id16> loaded_containers() const;

 private:
  friend struct MetaTestAccess;

  Meta(std::shared_ptr<vz_store::Db> db, Clock clock, Identity identity, const Id32& zarn_id);

  // Refresh steps (meta_refresh.cpp).
  // One walk over the decoded zarn operations that opens the keys they carry for this device. True
  // when a key was added to the ring or a known key became preferred.
  bool resolve_keys();
  void decode_zarn_items();
  void fold_state();
  bool learn_zarn_rotation(const PlainOp::RotateZarnKey& op, bool prefer);
  bool learn_grant(const ZarnOp::Grant& op, bool prefer);
  bool learn_container_rotation(const ZarnOp::RotateContainerKey& op, bool prefer);
  vz::Result<void, MetaError> check_slot(const Id16& container);
  // Rebuilds the container's fold from its stored log and stores it as its slot with these
  // fingerprints, then rewrites its derived rows.
  vz::Result<void, MetaError> load_container(const Id16& container, Bytes auth_fingerprint);
  // Builds the fold of `container` again from the stored log, with the superseded times its
  // versions rows hold, and writes no row: the fold as it was when those rows were written.
  vz::Result<void, MetaError> refold_container(const Id16& container);
  // The fold of the stored log of `container`, decoded and applied as its rows are read.
  vz::Result<ContainerFold, MetaError> fold_stored(const Id16& container);

  // Ingest steps (meta_ingest.cpp).
  // Raises last_hlc to what `seen` may pull it to (never more than a day ahead of the wall clock)
  // and stores it under "hlc"; writes nothing when it does not rise.
  vz_store::StoreResult<void> observe(Hlc seen);
  // A fork met by ingest: halts this device for good when it is the author; otherwise reports it to
  // the zarn with a ReportFork, unless the author is already removed as forked, this engine is
  // halted, or this device is not an active member.
  vz::Result<void, MetaError> report_fork(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> received,
                                          const OpEnvelope& env);
  // Applies a stored container operation to the container's loaded fold and writes the touched
  // rows; the files whose view changed. Empty when the fold is not loaded, the operation is not
  // authorised or its body cannot be read.
  vz::Result<std::vector<FileId>, MetaError> apply_container_envelope(const Id16& container, const OpEnvelope& env,
                                                                      const Id32& op_id);
  // Writes the versions rows, the tree rows, then the commit row of `commit` (when given), in one
  // transaction (inside a page's transaction: see PageTx::write_rows).
  vz_store::StoreResult<void> persist(const Id16& container, const ContainerFold& fold,
                                      const std::vector<VersionId>& versions, const std::vector<FileId>& files,
                                      const CommitInfo* commit);
  // ingest after the checks that depend on the envelope's bytes alone (envelope_check.hpp).
  vz::Result<IngestOutcome, MetaError> ingest_checked(const CheckedEnvelope& checked);
  vz::Result<IngestOutcome, MetaError> ingest_next(const OpEnvelope& env, const Id32& op_id, const Bytes& log_key,
                                                   std::span<const std::uint8_t> encoding);
  // Authoring steps (meta_author.cpp).
  // The header of `identity`'s next operation in `log`: seq, prev and a fresh clock value (stored
  // under "hlc"). CatchingUp when the identity is this device and the log's own floor is above its
  // stored seq; Storage for database errors.
  vz::Result<Header, MetaError> next_fields(const LogId& log, const Identity& identity);
  // Mirrors, ingests, and on a failed ingest takes the mirrored row back when meta.db holds nothing
  // at its place.
  vz::Result<IngestOutcome, MetaError> mirror_and_ingest(const OpEnvelope& env);
  // One operation of author_files: authored, sealed into `env` and ingested (mirrored first).
  vz::Result<IngestOutcome, MetaError> author_one_file(const FileOpFor& op, std::optional<OpEnvelope>& env);
  // Takes an authored operation's mirrored row back when meta.db holds nothing at its place.
  void unmirror_unless_stored(const OpEnvelope& env);
  // The transaction of the page being ingested (meta_page_tx.hpp); null outside ingest_page.
  friend class PageTx;
  PageTx* page_ = nullptr;

  // Database mirror (meta_mirror.cpp).
  // Rewrites the tables devices, stores, locations, containers, grants and store_container from
  // `state_`, in one transaction.
  vz_store::StoreResult<void> mirror_zarn();
  // Rewrites container `container`'s versions, commits and tree rows from `fold`, in one
  // transaction. Superseded times already stored are kept, and restored into `fold` as they are
  // read (before any row is written).
  vz_store::StoreResult<void> rewrite_derived(const Id16& container, ContainerFold& fold);

  // Administration steps (meta_admin.cpp).
  // Saves the key ring to the keys table in one transaction.
  vz_store::StoreResult<void> save_keyring();
  // The greatest stamp (hlc, author) among the applied zarn operations whose item is `wanted`.
  std::optional<Stamp> latest_applied(const std::function<bool(const ZarnItem&)>& wanted) const;

  ZarnState state_;
  std::shared_ptr<vz_store::Db> db_;
  Clock clock_;
  // Items are shared with the entries of a fold and never changed once made; an Unopened item is
  // replaced by a new one.
  std::unordered_map<Id32, std::shared_ptr<const ZarnItem>, IdHash> zarn_items_;
  std::unordered_map<Id16, Slot, IdHash> slots_;
  // Per log, the highest seq of this device's own operations a peer reported holding; memory only.
  std::unordered_map<LogId, std::uint64_t> own_floors_;
  Identity identity_;
  Id32 zarn_id_{};
  // The highest clock value issued or observed; never decreases.
  Hlc last_hlc_;
  KeyRing keyring_;
  std::map<Id32, OpEnvelope> zarn_ops_;
  std::shared_ptr<vz_store::Db> mirror_;
  bool halted_ = false;
};

// The result of checking the stored chains of a database.
struct ChainCheck {
  // Rows examined.
  std::uint64_t total = 0;
  // Rows that failed any check.
  std::uint64_t bad = 0;
};

// Checks every row of `db`'s ops table, needing no engine and no keys: the columns have their
// types, the envelope decodes and matches its row (op id, author, seq, log), its signature holds
// and its prev is the op id of its author's previous row (zero for seq 1). A row after a missing
// seq is bad. Zarn membership, bodies and grants are not checked. A Database error only when the
// rows cannot be read (a seq that is no integer included).
vz_store::StoreResult<ChainCheck> verify_op_chains(const vz_store::Db& db);

}  // namespace vz_meta
