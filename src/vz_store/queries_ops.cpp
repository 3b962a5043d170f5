// The operation log rows (`ops`).
#include <limits>

#include "vz_store/queries.hpp"
#include "vz_store/query_rows.hpp"

namespace vz_store {

StoreResult<bool> op_insert(Conn& c, LogKey log, const Id32& author, std::uint64_t seq, const Id32& op_id,
                            std::uint64_t hlc, std::span<const std::uint8_t> envelope) {
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT OR IGNORE INTO ops(log_id, author, seq, op_id, hlc, envelope) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                log, author, seq, op_id, hlc, envelope));
  VZ_TRY(s.run());
  return c.changes() == 1;
}

StoreResult<std::optional<StoredOp>> op_get(Conn& c, LogKey log, const Id32& author, std::uint64_t seq) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT op_id, envelope FROM ops WHERE log_id = ?1 AND author = ?2 AND seq = ?3",
                                log, author, seq));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<StoredOp>();
  StoredOp op;
  VZ_TRY_ASSIGN(op.op_id, s.fixed<32>(0));
  VZ_TRY_ASSIGN(op.envelope, s.blob(1));
  return std::optional<StoredOp>(std::move(op));
}

StoreResult<std::uint64_t> op_max_seq(Conn& c, LogKey log, const Id32& author) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT seq FROM ops WHERE log_id = ?1 AND author = ?2 ORDER BY seq DESC LIMIT 1",
                                log, author));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::uint64_t{0};
  return s.u64(0);
}

StoreResult<std::optional<OpHead>> op_head(Conn& c, LogKey log, const Id32& author) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT seq, op_id FROM ops WHERE log_id = ?1 AND author = ?2 "
                                "ORDER BY seq DESC LIMIT 1",
                                log, author));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<OpHead>();
  OpHead head{};
  VZ_TRY_ASSIGN(head.seq, s.u64(0));
  VZ_TRY_ASSIGN(head.op_id, s.fixed<32>(1));
  return std::optional<OpHead>(head);
}

namespace {

// The (log, author) pair that follows `after` in key order, or, without `after`, the first one.
// Each is one seek in the primary key: the next author of the same log, else the first author
// of the next log. (A row-value range over both columns would seek on the log alone and then
// read every row of the log's last author.)
StoreResult<std::optional<std::pair<Bytes, Id32>>> next_pair(Conn& c, const LogHead* after) {
  using Pair = std::optional<std::pair<Bytes, Id32>>;
  if (after != nullptr) {
    VZ_TRY_ASSIGN(Stmt s, c.query("SELECT author FROM ops WHERE log_id = ?1 AND author > ?2 ORDER BY author LIMIT 1",
                                  after->log, after->author));
    VZ_TRY_ASSIGN(bool row, s.step());
    if (row) {
      VZ_TRY_ASSIGN(Id32 author, s.fixed<32>(0));
      return Pair(std::pair(after->log, author));
    }
  }
  StoreResult<Stmt> first = after == nullptr
                                ? c.prepare("SELECT log_id, author FROM ops ORDER BY log_id, author LIMIT 1")
                                : c.query("SELECT log_id, author FROM ops WHERE log_id > ?1 "
                                          "ORDER BY log_id, author LIMIT 1",
                                          after->log);
  if (!first) return vz::propagate_error(std::move(first));
  VZ_TRY_ASSIGN(bool row, first->step());
  if (!row) return Pair();
  VZ_TRY_ASSIGN(Bytes log, first->blob(0));
  VZ_TRY_ASSIGN(Id32 author, first->fixed<32>(1));
  return Pair(std::pair(std::move(log), author));
}

}  // namespace

StoreResult<std::vector<LogHead>> op_summary(Conn& c) {
  // A walk over the distinct (log, author) pairs of the primary key: its cost grows with the
  // number of pairs, not of operations (a grouped scan would read every row).
  std::vector<LogHead> out;
  for (;;) {
    VZ_TRY_ASSIGN(auto pair, next_pair(c, out.empty() ? nullptr : &out.back()));
    if (!pair) return out;
    LogHead h{std::move(pair->first), pair->second, 0};
    VZ_TRY_ASSIGN(h.max_seq, op_max_seq(c, h.log, h.author));
    out.push_back(std::move(h));
  }
}

StoreResult<std::vector<Bytes>> ops_of_log(Conn& c, LogKey log) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT envelope FROM ops WHERE log_id = ?1 ORDER BY hlc, author", log));
  return collect_blobs(s);
}

StoreResult<void> ops_each(Conn& c, LogKey log,
                           const std::function<bool(const Id32&, std::span<const std::uint8_t>)>& each) {
  // The primary key's order: the rows are read in place, with no sort of the whole log first.
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT op_id, envelope FROM ops WHERE log_id = ?1 ORDER BY author, seq", log));
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return {};
    VZ_TRY_ASSIGN(const Id32 op_id, s.fixed<32>(0));
    VZ_TRY_ASSIGN(const std::span<const std::uint8_t> envelope, s.blob_view(1));
    if (!each(op_id, envelope)) return {};
  }
}

StoreResult<std::vector<Bytes>> ops_range(Conn& c, LogKey log, const Id32& author, std::uint64_t first,
                                          std::uint64_t limit) {
  // Bound as signed, a first seq beyond the signed range would turn negative and match the whole
  // log; no stored seq is that high, so the answer is empty. A limit beyond the signed range turns
  // negative, which the engine reads as no limit, as intended.
  if (first > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::vector<Bytes>{};
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT envelope FROM ops WHERE log_id = ?1 AND author = ?2 AND seq >= ?3 "
                                "ORDER BY seq LIMIT ?4",
                                log, author, first, limit));
  return collect_blobs(s);
}

}  // namespace vz_store
