// The chunk bookkeeping rows (`chunks`).
#include <sqlite3.h>

#include "vz_store/queries.hpp"
#include "vz_store/query_rows.hpp"

namespace vz_store {

StoreResult<std::optional<ChunkRow>> chunk_get(Conn& c, const Id16& container, const Id32& chunk) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT len, present, last_access, verified_ms, live_refs, hist_refs "
                                "FROM chunks WHERE container_id = ?1 AND chunk_id = ?2",
                                container, chunk));
  VZ_TRY_ASSIGN(bool row, s.step());
  // A missing row is a success with an empty optional, so callers must tell it apart from a failed
  // query.
  if (!row) return std::optional<ChunkRow>();
  ChunkRow r{};
  VZ_TRY_ASSIGN(std::int64_t len, s.i64(0));
  // The cast drops the high bits: a stored 4294967301 (2^32 + 5) reads as 5.
  r.len = static_cast<std::uint32_t>(len);
  VZ_TRY_ASSIGN(std::int64_t present, s.i64(1));
  r.present = present != 0;
  VZ_TRY_ASSIGN(r.last_access, s.i64(2));
  VZ_TRY_ASSIGN(r.verified_ms, s.i64(3));
  VZ_TRY_ASSIGN(r.live_refs, s.i64(4));
  VZ_TRY_ASSIGN(r.hist_refs, s.i64(5));
  return std::optional<ChunkRow>(r);
}

StoreResult<void> chunk_mark_present(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                     std::int64_t time_ms) {
  // The reference counts are not named, so a new row takes them from the column defaults. The
  // update leaves out zero_since on purpose: `chunks_unreferenced` compares it with its cutoff,
  // and a refresh would make an unreferenced chunk look newly so.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO chunks(container_id, chunk_id, len, present, last_access, verified_ms, "
                                "zero_since) VALUES (?1, ?2, ?3, 1, ?4, ?4, ?4) "
                                "ON CONFLICT(container_id, chunk_id) DO UPDATE SET present = 1, len = excluded.len, "
                                "last_access = excluded.last_access, verified_ms = excluded.verified_ms",
                                container, chunk, len, time_ms));
  return s.run();
}

StoreResult<void> chunk_mark_absent(Conn& c, const Id16& container, const Id32& chunk) {
  // The row stays with its counts and times: `chunk_bytes` no longer counts it, but
  // `chunks_unreferenced` can still list it.
  VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE chunks SET present = 0 WHERE container_id = ?1 AND chunk_id = ?2",
                                container, chunk));
  return s.run();
}

StoreResult<void> chunk_delete_row(Conn& c, const Id16& container, const Id32& chunk) {
  // The reference counts go with the row; a later `chunk_mark_present` starts again from zero.
  VZ_TRY_ASSIGN(Stmt s, c.query("DELETE FROM chunks WHERE container_id = ?1 AND chunk_id = ?2", container, chunk));
  return s.run();
}

StoreResult<void> chunk_touch(Conn& c, const Id16& container, const Id32& chunk, std::int64_t time_ms) {
  VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE chunks SET last_access = ?3 WHERE container_id = ?1 AND chunk_id = ?2",
                                container, chunk, time_ms));
  return s.run();
}

StoreResult<void> chunk_set_verified(Conn& c, const Id16& container, const Id32& chunk, std::int64_t time_ms) {
  VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE chunks SET verified_ms = ?3 WHERE container_id = ?1 AND chunk_id = ?2",
                                container, chunk, time_ms));
  return s.run();
}

StoreResult<std::vector<ChunkKey>> chunks_unreferenced(Conn& c, std::int64_t cutoff_ms) {
  // The cutoff is inclusive: with 10, a row at 10 is taken and one at 11 is not. Both counts are
  // tested as well, so the time alone never selects a row.
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT container_id, chunk_id FROM chunks "
                                "WHERE live_refs = 0 AND hist_refs = 0 AND zero_since <= ?1",
                                cutoff_ms));
  return collect_chunk_keys(s);
}

StoreResult<ChunkBytes> chunk_bytes(Conn& c, const Id16& container) {
  // The three conditions exclude each other, and a live reference outranks history. Present rows
  // of 100 (live), 5 (live and history) and 10 (history only) give live 140 + 45 = 185, history
  // 50, unreferenced 0. A sum over no matching row is NULL, which would not convert below, hence
  // the coalesce.
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT "
                                "coalesce(sum(CASE WHEN live_refs > 0 THEN len + ?2 END), 0), "
                                "coalesce(sum(CASE WHEN live_refs = 0 AND hist_refs > 0 THEN len + ?2 END), 0), "
                                "coalesce(sum(CASE WHEN live_refs = 0 AND hist_refs = 0 THEN len + ?2 END), 0) "
                                "FROM chunks WHERE container_id = ?1 AND present = 1",
                                container, kChunkFileOverhead));
  VZ_TRY_ASSIGN(bool row, s.step());
  // An aggregate without grouping yields one row even for a container with no chunks, so an empty
  // container gives three zeros and not this error.
  if (!row) return vz::unexpected(StoreError::database(SQLITE_ERROR, "chunk byte sums returned no row"));
  ChunkBytes b{};
  VZ_TRY_ASSIGN(b.live, s.u64(0));
  VZ_TRY_ASSIGN(b.history, s.u64(1));
  VZ_TRY_ASSIGN(b.unreferenced, s.u64(2));
  return b;
}

}  // namespace vz_store
