// Present, damaged and retained bookkeeping of a store in use.
#include "vz_store/queries_store.hpp"

#include "vz_store/query_rows.hpp"

namespace vz_store {

StoreResult<std::vector<ChunkKey>> chunks_present(Conn& c) {
  // collect_chunk_keys reads by position, so the container id must come first and the chunk id
  // second. damaged_all keeps the same column order for the same reason.
  VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT container_id, chunk_id FROM chunks WHERE present = 1"));
  return collect_chunk_keys(s);
}

StoreResult<void> chunk_put_present(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                    std::int64_t time_ms) {
  // One time, ?4, fills three columns of a new row. On conflict a bare column name means the
  // stored row and excluded the offered one. The reference counts are not assigned, so they
  // survive a rewrite. A row with live_refs 2 and zero_since 50 that is stored again at 70 keeps
  // 50; with both counts at 0 it moves to 70.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO chunks(container_id, chunk_id, len, present, last_access, verified_ms, "
                                "zero_since) VALUES (?1, ?2, ?3, 1, ?4, ?4, ?4) "
                                "ON CONFLICT(container_id, chunk_id) DO UPDATE SET present = 1, len = excluded.len, "
                                "last_access = excluded.last_access, verified_ms = excluded.verified_ms, "
                                "zero_since = CASE WHEN live_refs = 0 AND hist_refs = 0 "
                                "THEN excluded.zero_since ELSE zero_since END",
                                container, chunk, len, time_ms));
  return s.run();
}

// Both deltas are applied in one statement, so a reference can move between the counts without a
// moment at zero. From counts 1 and 0, deltas -1 and +1 give 0 and 1 and keep zero_since; deltas
// -1 and 0 at time 90 give 0 and 0 and set it to 90. Calling with two zero deltas on a row already
// at zero still restarts its time.
StoreResult<void> chunk_add_refs(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                 std::int64_t live_delta, std::int64_t hist_delta, std::int64_t time_ms) {
  // The update's right-hand sides all see the row as it was, so zero_since tests the new counts
  // by recomputing them.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO chunks(container_id, chunk_id, len, live_refs, hist_refs, zero_since) "
                                "VALUES (?1, ?2, ?3, max(?4, 0), max(?5, 0), ?6) "
                                "ON CONFLICT(container_id, chunk_id) DO UPDATE SET "
                                "live_refs = max(live_refs + ?4, 0), hist_refs = max(hist_refs + ?5, 0), "
                                "zero_since = CASE WHEN max(live_refs + ?4, 0) = 0 AND max(hist_refs + ?5, 0) = 0 "
                                "THEN ?6 ELSE zero_since END",
                                container, chunk, len, live_delta, hist_delta, time_ms));
  return s.run();
}

StoreResult<bool> chunk_delete_unreferenced(Conn& c, const Id16& container, const Id32& chunk, std::int64_t cutoff_ms) {
  // The conditions sit in the DELETE itself, so no separate read can go stale before the row is
  // removed. The cutoff is inclusive: zero_since 10 goes at cutoff 10 and stays at cutoff 9.
  VZ_TRY_ASSIGN(Stmt s, c.query("DELETE FROM chunks WHERE container_id = ?1 AND chunk_id = ?2 "
                                "AND live_refs = 0 AND hist_refs = 0 AND zero_since <= ?3",
                                container, chunk, cutoff_ms));
  VZ_TRY(s.run());
  // The count belongs to the statement just run, so it has to be read before another write on this
  // connection. The conflict target of the inserts makes the id pair unique, so it is 0 or 1.
  return c.changes() == 1;
}

StoreResult<std::optional<std::int64_t>> chunk_zero_since(Conn& c, const Id16& container, const Id32& chunk) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT zero_since FROM chunks WHERE container_id = ?1 AND chunk_id = ?2",
                                container, chunk));
  VZ_TRY_ASSIGN(bool row, s.step());
  // A missing row is a successful result with an empty optional, which keeps it apart from a
  // stored time of 0.
  if (!row) return std::optional<std::int64_t>();
  VZ_TRY_ASSIGN(std::int64_t v, s.i64(0));
  return std::optional<std::int64_t>(v);
}

StoreResult<bool> damaged_insert(Conn& c, const Id16& container, const Id32& chunk, std::int64_t found_ms) {
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT OR IGNORE INTO damaged(container_id, chunk_id, found_ms) VALUES (?1, ?2, ?3)",
                                container, chunk, found_ms));
  VZ_TRY(s.run());
  // An ignored duplicate is no error but changes no row, so the count tells a new listing from an
  // old one.
  return c.changes() == 1;
}

StoreResult<std::vector<ChunkKey>> damaged_all(Conn& c) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT container_id, chunk_id FROM damaged"));
  return collect_chunk_keys(s);
}

StoreResult<void> damaged_delete(Conn& c, const Id16& container, const Id32& chunk) {
  VZ_TRY_ASSIGN(Stmt s, c.query("DELETE FROM damaged WHERE container_id = ?1 AND chunk_id = ?2", container, chunk));
  return s.run();
}

StoreResult<void> retained_put(Conn& c, const Id16& container, const Id32& version, bool head, bool expanded,
                               std::int64_t time_ms) {
  // last_access is left out of the update list, so time_ms matters for a new row only;
  // retained_touch is what moves it later. The flags are bound as 1 or 0, and retained_of reads
  // back a nonzero value as true.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO retained(container_id, version_id, head, expanded, last_access) "
                                "VALUES (?1, ?2, ?3, ?4, ?5) "
                                "ON CONFLICT(container_id, version_id) DO UPDATE SET head = excluded.head, "
                                "expanded = excluded.expanded",
                                container, version, head ? 1 : 0, expanded ? 1 : 0, time_ms));
  return s.run();
}

StoreResult<void> retained_delete(Conn& c, const Id16& container, const Id32& version) {
  VZ_TRY_ASSIGN(Stmt s, c.query("DELETE FROM retained WHERE container_id = ?1 AND version_id = ?2",
                                container, version));
  return s.run();
}

StoreResult<std::vector<RetainedStoreRow>> retained_of(Conn& c, const Id16& container) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT version_id, head, expanded, last_access FROM retained WHERE container_id = ?1",
                                container));
  // Rows gathered here are returned only after the last step succeeds. A failed step or column
  // read returns the error instead, so a caller never gets a partial list.
  std::vector<RetainedStoreRow> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return out;
    RetainedStoreRow r{};
    VZ_TRY_ASSIGN(r.version, s.fixed<32>(0));
    VZ_TRY_ASSIGN(std::int64_t head, s.i64(1));
    VZ_TRY_ASSIGN(std::int64_t expanded, s.i64(2));
    r.head = head != 0;
    r.expanded = expanded != 0;
    VZ_TRY_ASSIGN(r.last_access, s.i64(3));
    out.push_back(r);
  }
}

StoreResult<bool> retained_exists(Conn& c, const Id16& container, const Id32& version) {
  // EXISTS yields one row whether or not a match is found, so the answer is the value 0 or 1 in
  // that row, not the arrival of a row.
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT EXISTS(SELECT 1 FROM retained WHERE container_id = ?1 AND version_id = ?2)",
                                container, version));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return false;
  VZ_TRY_ASSIGN(std::int64_t v, s.i64(0));
  return v != 0;
}

StoreResult<std::int64_t> retained_touch(Conn& c, const Id16& container, const Id32& version, std::int64_t time_ms) {
  VZ_TRY_ASSIGN(Stmt s, c.query("UPDATE retained SET last_access = ?3 WHERE container_id = ?1 AND version_id = ?2",
                                container, version, time_ms));
  VZ_TRY(s.run());
  // 0 means that the version is not retained; the update never creates a row for it.
  return c.changes();
}

StoreResult<std::vector<Bytes>> replica_states_all(Conn& c) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT state FROM replica_state"));
  return collect_blobs(s);
}

StoreResult<void> replica_state_put(Conn& c, const Id16& store, const Id16& container, std::uint64_t hlc,
                                    std::span<const std::uint8_t> state) {
  // The new row wins whatever its hlc: a stored 20 gives way to a 10. A caller that must keep the
  // newer state has to compare before calling.
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO replica_state(store_id, container_id, hlc, state) VALUES (?1, ?2, ?3, ?4) "
                                "ON CONFLICT(store_id, container_id) DO UPDATE SET hlc = excluded.hlc, "
                                "state = excluded.state",
                                store, container, hlc, state));
  return s.run();
}

}  // namespace vz_store
