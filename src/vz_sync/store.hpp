#pragma once
// StoreCtx: one store in use by the node (the primary store over meta.db, or an attached
// removable store over its store.db). Every chunk read, write, deletion and presence question of
// the node goes through it, so that the chunk files, their `chunks` rows and the in-memory set of
// present chunks agree:
//   present      row present = 1, file in place, pair in the set
//   absent       no row, or row present = 0 (its reference counts may stay), pair not in the set
//   quarantined  absent, its damaged file under quarantine/<container>/<chunk>, a `damaged` row
// The set is loaded from the rows when the context is made; afterwards only this context changes
// the `present` column, always the row first and the set second, so a failure never leaves a pair
// in the set whose row says absent.
//
// The store also records which file versions it retains (as a head, or as history) and keeps per
// chunk the number of references from those versions (`live_refs`, `hist_refs`); chunks that no
// retained version has referenced since before a cutoff are collected (store_retain.cpp).
//
// Locks, in order (vz/checked_mutex.hpp): "chunk stripe" (one of kStripes, chosen by the chunk id)
// serialises the writing and the deletion of one chunk, so that a chunk being stored is never
// collected under it; then either "present" or the database's "db lock", never both at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vz/checked_mutex.hpp"
#include "vz_meta/entry.hpp"
#include "vz_store/chunkdir.hpp"
#include "vz_store/db.hpp"
#include "vz_sync/error.hpp"

namespace vz_sync {

using vz_meta::Id16;
using vz_meta::Id32;
using vz_store::Bytes;
using vz_store::ChunkKey;

// The outcome of reading a chunk from a store.
struct ChunkRead {
  // The stored bytes (nonce, ciphertext, tag), verified against the chunk id.
  struct Data {
    Bytes bytes;
  };
  // The store does not hold the chunk.
  struct Absent {};
  // The store held a damaged copy; it is now in the quarantine and the chunk is absent.
  struct Damaged {};
  std::variant<Data, Absent, Damaged> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// How a store keeps a file version: as a head of its file (counted in `live_refs`) or as an
// older version (counted in `hist_refs`). No RetainKind: not retained.
enum class RetainKind { Head, History };

// One retained version as read back.
struct RetainedRow {
  bool head = false;
  bool expanded = false;
  std::int64_t last_access = 0;
};

// The synced sequence numbers of a container: per author, the highest seq of its log copied into
// this store.
using SyncedSeqs = std::vector<std::pair<Id32, std::uint64_t>>;

class BatchCommits;

class StoreCtx {
 public:
  static constexpr std::size_t kStripes = 64;

  // The context of the store `store_id` over `db`, with its chunk files under `root` (chunks/ and
  // quarantine/). Loads the present set; creates no folder or file. Store error when the rows
  // cannot be read.
  static SyncResult<std::shared_ptr<StoreCtx>> create(const Id16& store_id, bool removable,
                                                      std::shared_ptr<vz_store::Db> db, std::filesystem::path root);

  StoreCtx(const StoreCtx&) = delete;
  StoreCtx& operator=(const StoreCtx&) = delete;

  const Id16& store_id() const { return store_id_; }
  bool removable() const { return removable_; }
  // Called when the node detaches the store: chunk writes refuse from now on, and a write under
  // way ends before this returns, so nothing lands on a volume after its eject.
  void mark_detached();
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<vz_store::Db>& db() const { return db_; }
  const std::shared_ptr<vz_store::ChunkDir>& chunk_dir() const { return chunks_; }

  // ---- chunks (store.cpp) ----

  // Answered from the present set alone.
  bool has(const Id16& container, const Id32& chunk);
  // True when every listed chunk is present (also for an empty list); one look under the lock.
  bool has_all(const Id16& container, std::span<const vz_meta::ChunkRef> refs);
  // Stores the encrypted bytes of a chunk whose id the caller has computed or verified. Skips the
  // file write when the chunk is present and its file exists; marks the row present (length =
  // bytes - 40, at least 0; an unreferenced row restarts its wait for collection at now_ms) and
  // clears a `damaged` row. A removable store whose store.json is gone refuses with Io "the store
  // is no longer attached" and changes nothing.
  SyncResult<void> put_chunk(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes,
                             std::int64_t now_ms);
  // Absent without touching the disk when the set lacks the pair; a vanished file turns the
  // chunk absent; a copy whose digest is wrong is quarantined and marked damaged. A copy read
  // intact has its row's last access set to now_ms, at once or, with `touch` false, by a later
  // touch_chunks of the caller's.
  SyncResult<ChunkRead> read_chunk(const Id16& container, const Id32& chunk, std::int64_t now_ms, bool touch = true);
  // The last access of each listed chunk's row set to now_ms, in one transaction.
  SyncResult<void> touch_chunks(const Id16& container, std::span<const Id32> chunks, std::int64_t now_ms);
  // Tells the system that the files of the listed chunks this store holds are about to be read,
  // so that it reads them in ahead of the reader. Nothing is waited for; failures are ignored.
  // The listed chunks this store does not hold, in their order.
  std::vector<Id32> advise_reads(const Id16& container, std::span<const Id32> chunks);
  // Row present = 0 (its counts stay), then out of the set.
  SyncResult<void> mark_absent(const Id16& container, const Id32& chunk);
  // File (a missing one is no error), row and set entry. A file that cannot be removed is Io and
  // changes nothing else.
  SyncResult<void> delete_chunk(const Id16& container, const Id32& chunk);
  // Lists the pair as damaged since now_ms unless listed already; the rows added (0 or 1).
  SyncResult<std::uint64_t> mark_damaged(const Id16& container, const Id32& chunk, std::int64_t now_ms);
  // Every pair listed as damaged.
  SyncResult<std::vector<ChunkKey>> damaged();
  // The quarantined chunks of the container that are present again, in listing order. The
  // quarantined files stay; the caller removes them when it reports the repair.
  std::vector<ChunkKey> chunks_repaired(const Id16& container);
  // Empty when nothing (or nothing readable) is stored.
  SyncResult<SyncedSeqs> synced_seqs(const Id16& container);
  SyncResult<void> set_synced_seqs(const Id16& container, const SyncedSeqs& seqs);

  // ---- the volume (store_space.cpp) ----

  // The free and total bytes of the volume holding a folder; 0 for what is unknown.
  struct VolumeSpace {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
  };
  using VolumeQuery = std::function<VolumeSpace(const std::filesystem::path& folder)>;
  // Tests only, before the store is shared: answers volume questions in place of the file system.
  void set_volume_query(VolumeQuery query) { volume_query_ = std::move(query); }

  // Bytes available to unprivileged users on the store's volume, and its size; 0 when unknown.
  // A root that does not exist yet reports the volume of its nearest existing ancestor.
  std::uint64_t free_bytes() const;
  std::uint64_t total_bytes() const;
  // The root, or its nearest ancestor that can be examined; none when nothing can.
  std::optional<std::filesystem::path> existing_base() const;

  // ---- retained versions and reference counts (store_retain.cpp) ----

  // Moves a version from `old_state` to `new_state` in one transaction: the counted references
  // get the difference of the two states, the added references the whole new state, each count
  // floored at 0; then the `retained` row is written (keeping its last access) or deleted. A
  // failure leaves both tables as they were.
  SyncResult<void> set_retained(const Id16& container, const Id32& version, std::optional<RetainKind> old_state,
                                std::optional<RetainKind> new_state, std::span<const vz_meta::ChunkRef> counted,
                                std::span<const vz_meta::ChunkRef> added, bool expanded, std::int64_t now_ms);
  SyncResult<std::map<Id32, RetainedRow>> retained(const Id16& container);
  SyncResult<bool> is_retained(const Id16& container, const Id32& version);
  // Rows changed (0 or 1).
  SyncResult<std::uint64_t> touch_retained(const Id16& container, const Id32& version, std::int64_t now_ms);
  // Deletes every chunk whose counts have both been 0 since at most `cutoff_ms` (file, row, set
  // entry), then the quarantined file and `damaged` row of every damaged pair whose row is gone.
  // A chunk stored or referenced again after it was selected is kept. Stops at the first
  // failure; the number of chunks deleted.
  SyncResult<std::uint64_t> collect_garbage(std::int64_t cutoff_ms);

  // Deletes the chunk when no retained version references it and nobody pins it (file, row, set
  // entry); true when it went. Cache eviction frees space with it at once.
  SyncResult<bool> delete_if_unused(const ChunkKey& k);

  // Pins keep a chunk from collection and eviction while a write that uses it has not yet noted
  // its version. They count: each pin needs its unpin.
  void pin(const ChunkKey& k);
  void unpin(const ChunkKey& k);

  // Tests only: runs between the selection of a collectable chunk and its deletion.
  void set_collect_hook(std::function<void(const ChunkKey&)> hook) { collect_hook_ = std::move(hook); }

 private:
  friend class ChunkBatch;

  struct KeyHash {
    std::size_t operator()(const ChunkKey& k) const noexcept;
  };
  struct KeyEq {
    bool operator()(const ChunkKey& a, const ChunkKey& b) const noexcept {
      return a.container == b.container && a.chunk == b.chunk;
    }
  };
  using PresentSet = std::unordered_set<ChunkKey, KeyHash, KeyEq>;

  StoreCtx(const Id16& store_id, bool removable, std::shared_ptr<vz_store::Db> db, std::filesystem::path root,
           PresentSet present);

  vz::CheckedMutex& stripe(const Id32& chunk) { return stripes_[chunk[0] % kStripes]; }
  SyncResult<void> check_attached() const;
  VolumeSpace volume() const;
  // The slow path of read_chunk, with the chunk's stripe held: the file is read again and the
  // chunk turned absent or quarantined as it is found.
  SyncResult<ChunkRead> reread_locked(const Id16& container, const Id32& chunk, std::int64_t now_ms, bool touch);
  SyncResult<void> mark_absent_locked(const Id16& container, const Id32& chunk);
  // The `len` of a chunk's row: the stored bytes less the nonce and tag, within 0 and UINT32_MAX.
  static std::uint32_t stored_len(std::size_t stored_bytes);
  // The row present (and its damage note cleared) in one transaction, then the set.
  SyncResult<void> record_present_locked(const Id16& container, const Id32& chunk, std::size_t stored_bytes,
                                         std::int64_t now_ms);
  // Chunks being written by a ChunkBatch are pinned: collection leaves them alone. Each pin lives
  // in the map of its chunk's stripe and is touched only with that stripe held.
  void pin_locked(const ChunkKey& k) { ++pins_[k.chunk[0] % kStripes][k]; }
  void unpin_locked(const ChunkKey& k);
  bool pinned_locked(const ChunkKey& k) const { return pins_[k.chunk[0] % kStripes].contains(k); }
  SyncResult<ChunkRead> touch_and_return(const Id16& container, const Id32& chunk, Bytes bytes, std::int64_t now_ms,
                                         bool touch);
  void set_present(const ChunkKey& k, bool present);
  // Collection of one selected chunk; true when it was deleted.
  SyncResult<bool> collect_one(const ChunkKey& k, std::int64_t cutoff_ms);
  SyncResult<void> drop_orphaned_damage();

  const Id16 store_id_;
  const bool removable_;
  std::atomic<bool> detached_{false};
  const std::shared_ptr<vz_store::Db> db_;
  const std::filesystem::path root_;
  const std::shared_ptr<vz_store::ChunkDir> chunks_;
  vz::CheckedGuarded<PresentSet> present_;
  std::deque<vz::CheckedMutex> stripes_;  // kStripes of them, never moved
  std::vector<std::unordered_map<ChunkKey, unsigned, KeyHash, KeyEq>> pins_;  // one per stripe
  VolumeQuery volume_query_;
  std::function<void(const ChunkKey&)> collect_hook_;
  const std::shared_ptr<BatchCommits> commits_;  // the chunk batches waiting for a group flush
};

// The chunks one content write uses, pinned in its store until the version that references them
// is noted (then this goes). A chunk the write found already stored is kept from eviction in the
// meantime, though the versions that referenced it so far may be dropped.
class ContentPins {
 public:
  explicit ContentPins(std::shared_ptr<StoreCtx> store) : store_(std::move(store)) {}
  ContentPins(const ContentPins&) = delete;
  ContentPins& operator=(const ContentPins&) = delete;
  ~ContentPins() {
    for (const ChunkKey& k : keys_) store_->unpin(k);
  }
  void add(const ChunkKey& k) {
    store_->pin(k);
    keys_.push_back(k);
  }

 private:
  std::shared_ptr<StoreCtx> store_;
  std::vector<ChunkKey> keys_;
};

}  // namespace vz_sync
