#pragma once
// The named queries of a store in use: the present chunks, damaged chunks, retained versions and
// the reference counts of chunks. Same conventions as queries.hpp: positional parameters only,
// ids as raw-byte blobs, times as signed milliseconds, every failure a Database error; none opens
// a transaction, so they compose inside `Db::tx`.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vz_store/queries.hpp"

namespace vz_store {

// One row of `retained` as read back.
struct RetainedStoreRow {
  Id32 version;
  bool head;
  bool expanded;
  std::int64_t last_access;
};

// --- Chunk rows ---

// Every (container, chunk) pair whose row says present.
StoreResult<std::vector<ChunkKey>> chunks_present(Conn& c);
// A chunk file was stored: as chunk_mark_present, and an existing row whose two reference counts
// are both 0 also gets `time_ms` as its zero-since time, so that an unreferenced chunk waits the
// full minimum age from its latest write before it may be collected.
StoreResult<void> chunk_put_present(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                    std::int64_t time_ms);
// Adds `live_delta` and `hist_delta` to the chunk's reference counts, each floored at 0. A missing
// row is inserted absent, with `len`, the counts max(delta, 0) and zero-since `time_ms`. A row
// whose two counts are 0 afterwards gets `time_ms` as its zero-since time; otherwise that time,
// `len`, `present` and the access times stay.
StoreResult<void> chunk_add_refs(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                 std::int64_t live_delta, std::int64_t hist_delta, std::int64_t time_ms);
// Deletes the chunk's row only while both its counts are 0 and its zero-since time is at or
// before `cutoff_ms`. True when the row was deleted.
StoreResult<bool> chunk_delete_unreferenced(Conn& c, const Id16& container, const Id32& chunk, std::int64_t cutoff_ms);
// The zero-since time of the chunk's row; none without a row.
StoreResult<std::optional<std::int64_t>> chunk_zero_since(Conn& c, const Id16& container, const Id32& chunk);

// --- Damaged chunks ---

// Lists the pair as damaged since `found_ms` unless it is listed already (the first time stays).
// True when a row was added.
StoreResult<bool> damaged_insert(Conn& c, const Id16& container, const Id32& chunk, std::int64_t found_ms);
StoreResult<std::vector<ChunkKey>> damaged_all(Conn& c);
// Changes nothing and succeeds when the pair is not listed.
StoreResult<void> damaged_delete(Conn& c, const Id16& container, const Id32& chunk);

// --- Retained versions ---

// Inserts the row with `time_ms` as its last access, or sets `head` and `expanded` of the
// existing row, keeping its last access.
StoreResult<void> retained_put(Conn& c, const Id16& container, const Id32& version, bool head, bool expanded,
                               std::int64_t time_ms);
StoreResult<void> retained_delete(Conn& c, const Id16& container, const Id32& version);
// Every row of the container, in the engine's order.
StoreResult<std::vector<RetainedStoreRow>> retained_of(Conn& c, const Id16& container);
StoreResult<bool> retained_exists(Conn& c, const Id16& container, const Id32& version);
// Sets the row's last access; the number of rows changed (0 or 1).
StoreResult<std::int64_t> retained_touch(Conn& c, const Id16& container, const Id32& version, std::int64_t time_ms);

// --- Replica states (meta.db) ---

// The stored value of every known replica state, in the engine's order.
StoreResult<std::vector<Bytes>> replica_states_all(Conn& c);
// Stores the replica state of (store, container), replacing the one stored before.
StoreResult<void> replica_state_put(Conn& c, const Id16& store, const Id16& container, std::uint64_t hlc,
                                    std::span<const std::uint8_t> state);

}  // namespace vz_store
