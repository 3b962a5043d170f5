// The operation log rows (`ops`).
#include <limits>

#include "vz_store/queries.hpp"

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

StoreResult<std::vector<LogHead>> op_summary(Conn& c) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare("SELECT log_id, author, max(seq) FROM ops GROUP BY log_id, author"));
  std::vector<LogHead> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return out;
    LogHead h;
    VZ_TRY_ASSIGN(h.log, s.blob(0));
    VZ_TRY_ASSIGN(h.author, s.fixed<32>(1));
    VZ_TRY_ASSIGN(h.max_seq, s.u64(2));
    out.push_back(std::move(h));
  }
}

namespace {

// Collects column 0 of every row as a blob; the first row that does not convert fails the whole read.
StoreResult<std::vector<Bytes>> collect_blobs(Stmt& s) {
  std::vector<Bytes> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return out;
    VZ_TRY_ASSIGN(Bytes b, s.blob(0));
    out.push_back(std::move(b));
  }
}

}  // namespace

StoreResult<std::vector<Bytes>> ops_of_log(Conn& c, LogKey log) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT envelope FROM ops WHERE log_id = ?1 ORDER BY hlc, author", log));
  return collect_blobs(s);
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
