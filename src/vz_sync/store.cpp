// The chunk operations of a store in use: presence, writes, verified reads, quarantine and the
// synced sequence numbers.
#include "vz_sync/store.hpp"

#include <algorithm>
#include <cstring>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_store/queries.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/store_batch.hpp"

namespace vz_sync {

// Carries out chunk operations by changing the file first, then the database row, then the
// in-memory set. Writes, deletions and mark-absent calls hold the chunk's stripe from first check
// to last change, and helpers ending in `_locked` expect it to be held already. Reads start
// without the stripe and take it only when the file is missing or its digest is wrong. Errors
// return at once, so later steps are skipped and the set changes only after its row did. The
// synced sequence numbers use no stripe: they are one encoded value per container in the same
// database.
std::size_t StoreCtx::KeyHash::operator()(const ChunkKey& k) const noexcept {
  // Chunk ids are BLAKE3 digests: any 8 of their bytes are already a uniform hash.
  std::uint64_t h;
  std::memcpy(&h, k.chunk.data(), sizeof h);
  std::uint64_t c;
  std::memcpy(&c, k.container.data(), sizeof c);
  // The multiplier is odd, so multiplying modulo 2^64 maps different values of c to different
  // products. The same chunk in two containers whose first 8 bytes differ therefore gets two
  // different 64-bit values.
  return static_cast<std::size_t>(h ^ (c * 0x9E3779B97F4A7C15ull));
}

// `chunks_` is built from the member `root_`, because the parameter has been moved from by then.
// This relies on `root_` being declared before `chunks_` in the class.
StoreCtx::StoreCtx(const Id16& store_id, bool removable, std::shared_ptr<vz_store::Db> db, std::filesystem::path root,
                   PresentSet present)
    : store_id_(store_id),
      removable_(removable),
      db_(std::move(db)),
      root_(std::move(root)),
      chunks_(std::make_shared<vz_store::ChunkDir>(root_, removable)),
      present_("present", vz::rank::kPresent, std::move(present)),
      commits_(std::make_shared<BatchCommits>()) {
  for (std::size_t i = 0; i < kStripes; ++i) stripes_.emplace_back("chunk stripe", vz::rank::kChunkStripe);
  pins_.resize(kStripes);
}

void StoreCtx::unpin_locked(const ChunkKey& k) {
  // The index must match that of stripe(), so that the held stripe covers this map: a first byte
  // of 130 gives 130 % 64 = 2 in both.
  auto& pins = pins_[k.chunk[0] % kStripes];
  auto it = pins.find(k);
  if (it == pins.end()) vz::fatal("chunk pinned before its release");
  // With two pins the first release leaves 1 and the second erases the entry. It must go at 0,
  // since pinned_locked looks only for the key and not at its count.
  if (--it->second == 0) pins.erase(it);
}

SyncResult<std::shared_ptr<StoreCtx>> StoreCtx::create(const Id16& store_id, bool removable,
                                                       std::shared_ptr<vz_store::Db> db, std::filesystem::path root) {
  VZ_TRY_ASSIGN(std::vector<ChunkKey> rows, db->with([](vz_store::Conn& c) { return vz_store::chunks_present(c); }));
  PresentSet present(rows.begin(), rows.end());
  // The constructor is private, so std::make_shared cannot call it. `db` is moved only here, after
  // the query above has used it.
  return std::shared_ptr<StoreCtx>(new StoreCtx(store_id, removable, std::move(db), std::move(root), std::move(present)));
}

// The answer holds only for the moment of the look unless the caller has the chunk's stripe, as
// put_chunk does.
bool StoreCtx::has(const Id16& container, const Id32& chunk) {
  auto set = present_.lock();
  return set->contains(ChunkKey{container, chunk});
}

bool StoreCtx::has_all(const Id16& container, std::span<const vz_meta::ChunkRef> refs) {
  auto set = present_.lock();
  return std::all_of(refs.begin(), refs.end(),
                     [&](const vz_meta::ChunkRef& r) { return set->contains(ChunkKey{container, r.id}); });
}

void StoreCtx::set_present(const ChunkKey& k, bool present) {
  auto set = present_.lock();
  if (present) {
    set->insert(k);
  } else {
    set->erase(k);
  }
}

void StoreCtx::mark_detached() {
  detached_ = true;
  // Each pass locks one stripe and releases it before the next. A put_chunk that passed its check
  // earlier is waited for here; one that gets the stripe later sees the flag, which is why the
  // flag is set first.
  for (vz::CheckedMutex& m : stripes_) vz::CheckedLock hold(m);
}

SyncResult<void> StoreCtx::check_attached() const {
  // A store that is not removable passes without a look at `detached_` or the disk.
  if (!removable_) return {};
  vz::FileStat st;
  if (detached_ || vz::file_stat(root_ / "store.json", true, st)) {
    return vz::unexpected(SyncError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "the store is no longer attached"));
  }
  return {};
}

SyncResult<void> StoreCtx::put_chunk(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes,
                                     std::int64_t now_ms) {
  vz::CheckedLock hold(stripe(chunk));
  VZ_TRY(check_attached());
  // The set can still list a chunk whose file has vanished, so both are asked and such a file is
  // written again. When both agree, the row is still refreshed below.
  if (!(has(container, chunk) && chunks_->exists(container, chunk))) {
    if (std::error_code ec = chunks_->write(container, chunk, bytes)) return vz::unexpected(SyncError(ec));
    // A volume that went while the file was written gets no row for it: the file may have landed
    // elsewhere. A later scrub adopts or deletes what did land in the store.
    VZ_TRY(check_attached());
  }
  return record_present_locked(container, chunk, bytes.size(), now_ms);
}

std::uint32_t StoreCtx::stored_len(std::size_t stored_bytes) {
  // The subtraction is signed so that a short input goes negative and becomes 0 instead of
  // wrapping. With an overhead of 40, 1064 bytes give 1024, 25 bytes give 0, and 5 GiB gives
  // UINT32_MAX.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(stored_bytes) - vz_store::kChunkFileOverhead, 0), UINT32_MAX));
}

SyncResult<void> StoreCtx::record_present_locked(const Id16& container, const Id32& chunk, std::size_t stored_bytes,
                                                 std::int64_t now_ms) {
  const std::uint32_t len = stored_len(stored_bytes);
  // The row and the clearing of the damage note land together; the set follows the row.
  VZ_TRY(db_->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    VZ_TRY(vz_store::chunk_put_present(c, container, chunk, len, now_ms));
    return vz_store::damaged_delete(c, container, chunk);
  }));
  set_present(ChunkKey{container, chunk}, true);
  return {};
}

SyncResult<ChunkRead> StoreCtx::touch_and_return(const Id16& container, const Id32& chunk, Bytes bytes,
                                                 std::int64_t now_ms, bool touch) {
  // A failed touch returns the error in place of the bytes, even though they were read intact.
  if (touch) VZ_TRY(db_->chunk_touch(container, chunk, now_ms));
  return ChunkRead{ChunkRead::Data{std::move(bytes)}};
}

SyncResult<ChunkRead> StoreCtx::read_chunk(const Id16& container, const Id32& chunk, std::int64_t now_ms, bool touch) {
  if (!has(container, chunk)) return ChunkRead{ChunkRead::Absent{}};
  VZ_TRY_ASSIGN(std::optional<Bytes> bytes, chunks_->read_raw(container, chunk));
  // A matching digest proves the bytes whatever a writer is doing meanwhile, so intact reads never
  // wait for a stripe.
  if (bytes && vz_crypto::blake3(*bytes) == chunk) {
    return touch_and_return(container, chunk, std::move(*bytes), now_ms, touch);
  }
  // A missing or damaged file. A write of the same chunk may be under way; its stripe decides.
  vz::CheckedLock hold(stripe(chunk));
  return reread_locked(container, chunk, now_ms, touch);
}

SyncResult<void> StoreCtx::touch_chunks(const Id16& container, std::span<const Id32> chunks, std::int64_t now_ms) {
  if (chunks.empty()) return {};
  VZ_TRY(db_->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    for (const Id32& chunk : chunks) VZ_TRY(vz_store::chunk_touch(c, container, chunk, now_ms));
    return {};
  }));
  return {};
}

std::vector<Id32> StoreCtx::advise_reads(const Id16& container, std::span<const Id32> chunks) {
  std::vector<Id32> elsewhere;
  for (const Id32& chunk : chunks) {
    if (has(container, chunk)) {
      // The set alone decides, so a vanished file still counts as held. For A, B, C with only B in
      // the set, B is advised and A, C are returned.
      vz::advise_will_read(chunks_->path(container, chunk));
    } else {
      elsewhere.push_back(chunk);
    }
  }
  return elsewhere;
}

SyncResult<ChunkRead> StoreCtx::reread_locked(const Id16& container, const Id32& chunk, std::int64_t now_ms,
                                              bool touch) {
  // Asked again because the chunk may have been deleted or marked absent while this caller waited
  // for the stripe.
  if (!has(container, chunk)) return ChunkRead{ChunkRead::Absent{}};
  VZ_TRY_ASSIGN(std::optional<Bytes> bytes, chunks_->read_raw(container, chunk));
  if (!bytes) {
    VZ_TRY(mark_absent_locked(container, chunk));
    return ChunkRead{ChunkRead::Absent{}};
  }
  if (vz_crypto::blake3(*bytes) == chunk) return touch_and_return(container, chunk, std::move(*bytes), now_ms, touch);
  // The file moves first: if that fails, row and set still say present and no damage is noted.
  if (std::error_code ec = chunks_->quarantine(container, chunk)) return vz::unexpected(SyncError(ec));
  VZ_TRY(mark_absent_locked(container, chunk));
  VZ_TRY(mark_damaged(container, chunk, now_ms));
  return ChunkRead{ChunkRead::Damaged{}};
}

SyncResult<void> StoreCtx::mark_absent_locked(const Id16& container, const Id32& chunk) {
  VZ_TRY(db_->chunk_mark_absent(container, chunk));
  set_present(ChunkKey{container, chunk}, false);
  return {};
}

// For callers without the stripe; code already holding it uses mark_absent_locked.
SyncResult<void> StoreCtx::mark_absent(const Id16& container, const Id32& chunk) {
  vz::CheckedLock hold(stripe(chunk));
  return mark_absent_locked(container, chunk);
}

SyncResult<void> StoreCtx::delete_chunk(const Id16& container, const Id32& chunk) {
  vz::CheckedLock hold(stripe(chunk));
  // If the row deletion below fails, row and set still say present for a missing file. The next
  // read_chunk then marks the chunk absent, and a put_chunk writes the file again.
  if (std::error_code ec = chunks_->remove(container, chunk)) return vz::unexpected(SyncError(ec));
  VZ_TRY(db_->chunk_delete_row(container, chunk));
  set_present(ChunkKey{container, chunk}, false);
  return {};
}

SyncResult<std::uint64_t> StoreCtx::mark_damaged(const Id16& container, const Id32& chunk, std::int64_t now_ms) {
  VZ_TRY_ASSIGN(const bool added, db_->with([&](vz_store::Conn& c) {
    return vz_store::damaged_insert(c, container, chunk, now_ms);
  }));
  return std::uint64_t{added ? 1u : 0u};
}

SyncResult<std::vector<ChunkKey>> StoreCtx::damaged() {
  VZ_TRY_ASSIGN(std::vector<ChunkKey> rows, db_->with([](vz_store::Conn& c) { return vz_store::damaged_all(c); }));
  return rows;
}

std::vector<ChunkKey> StoreCtx::chunks_repaired(const Id16& container) {
  // The set stays locked while the folder is listed, so the answer is one moment's.
  auto set = present_.lock();
  std::vector<ChunkKey> out;
  for (const Id32& id : chunks_->list_quarantined(container)) {
    ChunkKey k{container, id};
    // Looks in the locked set directly, since has() would take the same lock again.
    if (set->contains(k)) out.push_back(k);
  }
  return out;
}

namespace {

std::string synced_key(const Id16& container) { return "synced:" + vz::to_hex(container); }

}  // namespace

SyncResult<SyncedSeqs> StoreCtx::synced_seqs(const Id16& container) {
  const std::string key = synced_key(container);
  VZ_TRY_ASSIGN(std::optional<Bytes> stored, db_->local_get(key));
  if (!stored) return SyncedSeqs{};
  auto decoded = vz_meta::decode_from<SyncedSeqs>(*stored);
  // Unreadable bytes count as nothing stored; only a database failure is returned as an error.
  if (!decoded) return SyncedSeqs{};
  return std::move(decoded).value();
}

SyncResult<void> StoreCtx::set_synced_seqs(const Id16& container, const SyncedSeqs& seqs) {
  // The list is encoded whole as one value, so `seqs` must name every author to be kept, not just
  // the changed ones.
  const Bytes bytes = vz_meta::encode_to_vec(seqs);
  VZ_TRY(db_->local_set(synced_key(container), bytes));
  return {};
}

}  // namespace vz_sync
