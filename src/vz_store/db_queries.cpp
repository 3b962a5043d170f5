// Db's named queries: each takes the "db lock" and runs the query on the connection.
#include "vz_store/db.hpp"

namespace vz_store {

// The vz_store:: prefix is needed in every method here: a plain op_insert inside a member finds
// Db::op_insert first, which hides the free function of the same name that does the work on a
// Conn.
StoreResult<bool> Db::op_insert(LogKey log, const Id32& author, std::uint64_t seq, const Id32& op_id,
                                std::uint64_t hlc, std::span<const std::uint8_t> envelope) const {
  // A named local keeps the hold until the return value is built. An unnamed temporary would end
  // at its semicolon and leave the query running outside the lock.
  Hold hold(*this);
  return vz_store::op_insert(*conn_, log, author, seq, op_id, hlc, envelope);
}

StoreResult<std::optional<StoredOp>> Db::op_get(LogKey log, const Id32& author, std::uint64_t seq) const {
  Hold hold(*this);
  return vz_store::op_get(*conn_, log, author, seq);
}

// A log without operations from this author gives 0 and not an error.
StoreResult<std::uint64_t> Db::op_max_seq(LogKey log, const Id32& author) const {
  Hold hold(*this);
  return vz_store::op_max_seq(*conn_, log, author);
}

StoreResult<std::optional<OpHead>> Db::op_head(LogKey log, const Id32& author) const {
  Hold hold(*this);
  return vz_store::op_head(*conn_, log, author);
}

StoreResult<std::vector<LogHead>> Db::op_summary() const {
  Hold hold(*this);
  return vz_store::op_summary(*conn_);
}

// The envelopes come back as owned Bytes, so they stay usable after the hold ends. One unreadable
// page fails the whole call and gives no partial list.
StoreResult<std::vector<Bytes>> Db::ops_of_log(LogKey log) const {
  Hold hold(*this);
  return vz_store::ops_of_log(*conn_, log);
}

StoreResult<std::vector<Bytes>> Db::ops_range(LogKey log, const Id32& author, std::uint64_t first,
                                              std::uint64_t limit) const {
  Hold hold(*this);
  return vz_store::ops_range(*conn_, log, author, first, limit);
}

StoreResult<std::optional<ChunkRow>> Db::chunk_get(const Id16& container, const Id32& chunk) const {
  Hold hold(*this);
  return vz_store::chunk_get(*conn_, container, chunk);
}

StoreResult<void> Db::chunk_mark_present(const Id16& container, const Id32& chunk, std::uint32_t len,
                                         std::int64_t time_ms) const {
  Hold hold(*this);
  return vz_store::chunk_mark_present(*conn_, container, chunk, len, time_ms);
}

StoreResult<void> Db::chunk_mark_absent(const Id16& container, const Id32& chunk) const {
  Hold hold(*this);
  return vz_store::chunk_mark_absent(*conn_, container, chunk);
}

StoreResult<void> Db::chunk_delete_row(const Id16& container, const Id32& chunk) const {
  Hold hold(*this);
  return vz_store::chunk_delete_row(*conn_, container, chunk);
}

StoreResult<void> Db::chunk_touch(const Id16& container, const Id32& chunk, std::int64_t time_ms) const {
  Hold hold(*this);
  return vz_store::chunk_touch(*conn_, container, chunk, time_ms);
}

StoreResult<void> Db::chunk_set_verified(const Id16& container, const Id32& chunk, std::int64_t time_ms) const {
  Hold hold(*this);
  return vz_store::chunk_set_verified(*conn_, container, chunk, time_ms);
}

// The hold ends with this call, so another thread may write before the caller acts on the list.
// Steps that must see the same state belong inside one Db::held.
StoreResult<std::vector<ChunkKey>> Db::chunks_unreferenced(std::int64_t cutoff_ms) const {
  Hold hold(*this);
  return vz_store::chunks_unreferenced(*conn_, cutoff_ms);
}

StoreResult<ChunkBytes> Db::chunk_bytes(const Id16& container) const {
  Hold hold(*this);
  return vz_store::chunk_bytes(*conn_, container);
}

// A missing key is a success holding nullopt; the outer result is for failures.
StoreResult<std::optional<Bytes>> Db::local_get(std::string_view key) const {
  Hold hold(*this);
  return vz_store::local_get(*conn_, key);
}

// Const although it writes: the row changes in the database behind conn_, not in the members of
// Db.
StoreResult<void> Db::local_set(std::string_view key, std::span<const std::uint8_t> value) const {
  Hold hold(*this);
  return vz_store::local_set(*conn_, key, value);
}

// Damage is a success holding false. An error means that the check gave no verdict, so callers
// must test both layers.
StoreResult<bool> Db::integrity_check() const {
  Hold hold(*this);
  return vz_store::integrity_check(*conn_);
}

}  // namespace vz_store
