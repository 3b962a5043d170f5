#pragma once
// The named queries over a connection. `Db` offers each of them as a method that takes the
// "db lock" and calls the function here; code inside a `Db::tx` or `Db::with` closure calls these
// directly with the connection it was given, so a transaction reuses them.
//
// Stored forms: ids are blobs of their raw bytes (container ids 16 bytes; authors, op ids and chunk
// ids 32 bytes); seq, hlc and byte counts are u64 stored as the signed 64-bit integer of the same
// bits; times are signed milliseconds. Every failure is a Database error, a stored value that does not
// convert (a NULL, a blob of the wrong length) included. None of these opens a transaction.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vz_store/conn.hpp"

namespace vz_store {

using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;
// The key form of an operation log (`log_id` column).
using LogKey = std::span<const std::uint8_t>;

// The chunk file's bytes beyond its plaintext: a 24-byte nonce and a 16-byte tag.
inline constexpr std::int64_t kChunkFileOverhead = 40;

// The op id and envelope of one stored operation.
struct StoredOp {
  Id32 op_id;
  Bytes envelope;
};

// The highest stored seq of one (log, author) pair and the op id stored there: the head of the
// author's chain in that log.
struct OpHead {
  std::uint64_t seq;
  Id32 op_id;
};

// One (log, author) pair that has stored operations, with its highest seq.
struct LogHead {
  Bytes log;
  Id32 author;
  std::uint64_t max_seq;
};

// One row of `chunks`.
struct ChunkRow {
  std::uint32_t len;  // plaintext length: the low 32 bits of the stored integer
  bool present;
  std::int64_t last_access;
  std::int64_t verified_ms;
  std::int64_t live_refs;
  std::int64_t hist_refs;
};

struct ChunkKey {
  Id16 container;
  Id32 chunk;
};

// The bytes of a container's present chunk files by how they are referenced.
struct ChunkBytes {
  std::uint64_t live;
  std::uint64_t history;
  std::uint64_t unreferenced;
};

// --- Operation log ---

// Adds the operation unless (log, author, seq) is stored already; an existing row is left as it is,
// whatever its op id and envelope. True when a row was added.
StoreResult<bool> op_insert(Conn& c, LogKey log, const Id32& author, std::uint64_t seq, const Id32& op_id,
                            std::uint64_t hlc, std::span<const std::uint8_t> envelope);
StoreResult<std::optional<StoredOp>> op_get(Conn& c, LogKey log, const Id32& author, std::uint64_t seq);
// The highest seq stored for (log, author); 0 when there is none.
StoreResult<std::uint64_t> op_max_seq(Conn& c, LogKey log, const Id32& author);
// The head of (log, author)'s chain, found with one seek; none when the pair has no rows.
StoreResult<std::optional<OpHead>> op_head(Conn& c, LogKey log, const Id32& author);
// One entry per (log, author) pair with rows, in the engine's grouping order.
StoreResult<std::vector<LogHead>> op_summary(Conn& c);
// Every envelope of the log, by hlc, then author bytewise.
StoreResult<std::vector<Bytes>> ops_of_log(Conn& c, LogKey log);
// Hands each(op id, envelope) every stored operation of the log in key order (author bytewise,
// then seq), read as it goes: the spans are valid during the call only. Stops after a call that
// returns false. Only read errors are returned.
StoreResult<void> ops_each(Conn& c, LogKey log,
                           const std::function<bool(const Id32&, std::span<const std::uint8_t>)>& each);
// The envelopes of (log, author) with seq >= first, lowest first, at most `limit` of them. A limit
// above the largest signed 64-bit value means no limit.
StoreResult<std::vector<Bytes>> ops_range(Conn& c, LogKey log, const Id32& author, std::uint64_t first,
                                          std::uint64_t limit);

// --- Chunk rows ---

StoreResult<std::optional<ChunkRow>> chunk_get(Conn& c, const Id16& container, const Id32& chunk);
// A new row: present, `len`, and `time_ms` as last access, verification and zero-since time, both
// reference counts 0. An existing row: present, the new `len`, `time_ms` as last access and
// verification time; its reference counts and zero-since time stay.
StoreResult<void> chunk_mark_present(Conn& c, const Id16& container, const Id32& chunk, std::uint32_t len,
                                     std::int64_t time_ms);
// These four change nothing and succeed when the row does not exist.
StoreResult<void> chunk_mark_absent(Conn& c, const Id16& container, const Id32& chunk);
StoreResult<void> chunk_delete_row(Conn& c, const Id16& container, const Id32& chunk);
StoreResult<void> chunk_touch(Conn& c, const Id16& container, const Id32& chunk, std::int64_t time_ms);
StoreResult<void> chunk_set_verified(Conn& c, const Id16& container, const Id32& chunk, std::int64_t time_ms);
// Rows of any container with both reference counts 0 since at most `cutoff_ms`, present or not;
// in the engine's order.
StoreResult<std::vector<ChunkKey>> chunks_unreferenced(Conn& c, std::int64_t cutoff_ms);
// Over the container's present rows, each counted as its plaintext length plus the chunk file's
// overhead: rows with live references, rows with only history references, rows with none.
StoreResult<ChunkBytes> chunk_bytes(Conn& c, const Id16& container);

// --- Local values ---

StoreResult<std::optional<Bytes>> local_get(Conn& c, std::string_view key);
// Inserts the key or replaces its value.
StoreResult<void> local_set(Conn& c, std::string_view key, std::span<const std::uint8_t> value);

// --- A transaction that spans several `Db::with` calls ---
// For work that must stay in one transaction while the "db lock" is let go between its steps
// (`Db::tx` holds the lock throughout). The engine may end such a transaction by itself after an
// error; `Conn::in_transaction` tells.

// Begins a deferred transaction.
StoreResult<void> begin_transaction(Conn& c);
// Commits it. A failing commit (a deferred foreign-key check, a full disk) leaves it open.
StoreResult<void> commit_transaction(Conn& c);
// Rolls back whatever is open; a failing rollback is ignored (nothing better can be done).
void rollback_transaction(Conn& c);
// The one savepoint of a step inside such a transaction: begun, then released or rolled back to.
StoreResult<void> savepoint_begin(Conn& c);
StoreResult<void> savepoint_release(Conn& c);
// Rolls back to the savepoint and releases it; a failure is ignored (the transaction may be gone).
void savepoint_rollback(Conn& c);

// --- The file ---

// True when no page fails authentication and the engine's own check answers "ok". False, not an
// error, when the page check found a failing page, even if the engine's check then cannot run.
StoreResult<bool> integrity_check(Conn& c);

}  // namespace vz_store
