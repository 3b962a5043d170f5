// Retained versions, chunk reference counts and garbage collection of a store.
//
// Reference-count rule: a chunk's `live_refs` is the number of references to it in the lists
// counted for the store's retained head versions, `hist_refs` the same for its history versions
// (a version listing a chunk twice counts twice). The counts change only by the deltas
// set_retained applies, each floored at 0, so the rule holds while callers pass, when they change
// or drop a version, the list they passed when they added it.
#include <limits>

#include "vz_store/queries_store.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {
namespace {

struct Flags {
  std::int64_t live = 0;
  std::int64_t hist = 0;
  bool operator==(const Flags&) const = default;
};

Flags flags_of(std::optional<RetainKind> k) {
  if (!k) return {};
  return *k == RetainKind::Head ? Flags{1, 0} : Flags{0, 1};
}

vz_store::StoreResult<void> add_refs(vz_store::Conn& c, const Id16& container,
                                     std::span<const vz_meta::ChunkRef> refs, Flags delta, std::int64_t now_ms) {
  for (const vz_meta::ChunkRef& r : refs) {
    VZ_TRY(vz_store::chunk_add_refs(c, container, r.id, r.len, delta.live, delta.hist, now_ms));
  }
  return {};
}

}  // namespace

SyncResult<void> StoreCtx::set_retained(const Id16& container, const Id32& version,
                                        std::optional<RetainKind> old_state, std::optional<RetainKind> new_state,
                                        std::span<const vz_meta::ChunkRef> counted,
                                        std::span<const vz_meta::ChunkRef> added, bool expanded, std::int64_t now_ms) {
  const Flags before = flags_of(old_state);
  const Flags after = flags_of(new_state);
  VZ_TRY(db_->tx([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    if (before != after) {
      VZ_TRY(add_refs(c, container, counted, Flags{after.live - before.live, after.hist - before.hist}, now_ms));
    }
    VZ_TRY(add_refs(c, container, added, after, now_ms));
    if (!new_state) return vz_store::retained_delete(c, container, version);
    return vz_store::retained_put(c, container, version, *new_state == RetainKind::Head, expanded, now_ms);
  }));
  return {};
}

SyncResult<std::map<Id32, RetainedRow>> StoreCtx::retained(const Id16& container) {
  VZ_TRY_ASSIGN(std::vector<vz_store::RetainedStoreRow> rows,
                db_->with([&](vz_store::Conn& c) { return vz_store::retained_of(c, container); }));
  std::map<Id32, RetainedRow> out;
  for (const auto& r : rows) out[r.version] = RetainedRow{r.head, r.expanded, r.last_access};
  return out;
}

SyncResult<bool> StoreCtx::is_retained(const Id16& container, const Id32& version) {
  VZ_TRY_ASSIGN(const bool exists,
                db_->with([&](vz_store::Conn& c) { return vz_store::retained_exists(c, container, version); }));
  return exists;
}

SyncResult<std::uint64_t> StoreCtx::touch_retained(const Id16& container, const Id32& version, std::int64_t now_ms) {
  VZ_TRY_ASSIGN(const std::int64_t changed, db_->with([&](vz_store::Conn& c) {
    return vz_store::retained_touch(c, container, version, now_ms);
  }));
  return static_cast<std::uint64_t>(changed);
}

SyncResult<bool> StoreCtx::collect_one(const ChunkKey& k, std::int64_t cutoff_ms) {
  vz::CheckedLock hold(stripe(k.chunk));
  if (pinned_locked(k)) return false;  // being written: its row is about to say present
  // Only a row still unreferenced and still old enough goes: a write or a new reference since the
  // selection keeps it. The row goes first, so no row ever says present without its file.
  VZ_TRY_ASSIGN(const bool deleted, db_->with([&](vz_store::Conn& c) {
    return vz_store::chunk_delete_unreferenced(c, k.container, k.chunk, cutoff_ms);
  }));
  if (!deleted) return false;
  set_present(k, false);
  if (std::error_code ec = chunks_->remove(k.container, k.chunk)) return vz::unexpected(SyncError(ec));
  return true;
}

SyncResult<bool> StoreCtx::delete_if_unused(const ChunkKey& k) {
  return collect_one(k, std::numeric_limits<std::int64_t>::max());
}

void StoreCtx::pin(const ChunkKey& k) {
  vz::CheckedLock hold(stripe(k.chunk));
  pin_locked(k);
}

void StoreCtx::unpin(const ChunkKey& k) {
  vz::CheckedLock hold(stripe(k.chunk));
  unpin_locked(k);
}

SyncResult<void> StoreCtx::drop_orphaned_damage() {
  VZ_TRY_ASSIGN(std::vector<ChunkKey> listed, damaged());
  for (const ChunkKey& k : listed) {
    VZ_TRY_ASSIGN(const std::optional<vz_store::ChunkRow> row, db_->chunk_get(k.container, k.chunk));
    if (row) continue;
    std::error_code ec;
    std::filesystem::remove(chunks_->quarantine_path(k.container, k.chunk), ec);
    if (ec) return vz::unexpected(SyncError(ec));
    VZ_TRY(db_->with([&](vz_store::Conn& c) { return vz_store::damaged_delete(c, k.container, k.chunk); }));
  }
  return {};
}

SyncResult<std::uint64_t> StoreCtx::collect_garbage(std::int64_t cutoff_ms) {
  VZ_TRY_ASSIGN(const std::vector<ChunkKey> selected, db_->chunks_unreferenced(cutoff_ms));
  std::uint64_t deleted = 0;
  for (const ChunkKey& k : selected) {
    if (collect_hook_) collect_hook_(k);
    VZ_TRY_ASSIGN(const bool gone, collect_one(k, cutoff_ms));
    if (gone) ++deleted;
  }
  VZ_TRY(drop_orphaned_damage());
  return deleted;
}

}  // namespace vz_sync
