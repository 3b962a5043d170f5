// Copying operation logs between this engine's database and another one (a removable store's
// store.db), rebuilding everything derived from the stored logs, and checking stored chains.
//
// Both copy directions work per (log, author) and send only what lies above the receiving side's
// highest seq: repeating a completed copy reads one grouped summary and one highest seq per pair,
// nothing more. Holes below the receiving side's highest seq are left as they are.
#include <algorithm>
#include <limits>

#include "vz_meta/meta.hpp"

namespace vz_meta {
namespace {

// "No limit" for ops_range: the largest value SQLite takes as a row count.
constexpr std::uint64_t kNoLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

vz::Result<std::uint64_t, MetaError> Meta::export_ops_to(const vz_store::Db& other) const {
  // Every stored pair, whatever its log key's form: the copy is of rows, not of understood logs.
  VZ_TRY_ASSIGN(std::vector<vz_store::LogHead> heads, db_->op_summary());
  std::uint64_t inserted = 0;
  for (const vz_store::LogHead& head : heads) {
    VZ_TRY_ASSIGN(const std::uint64_t theirs, other.op_max_seq(head.log, head.author));
    if (theirs >= head.max_seq) continue;
    VZ_TRY_ASSIGN(std::vector<vz_store::Bytes> rows, db_->ops_range(head.log, head.author, theirs + 1, kNoLimit));
    for (const vz_store::Bytes& row : rows) {
      VZ_TRY_ASSIGN(const OpEnvelope env, OpEnvelope::from_bytes(row));
      VZ_TRY_ASSIGN(const bool added, other.op_insert(head.log, head.author, env.seq, env.id(), env.hlc.value(), row));
      if (added) ++inserted;
    }
  }
  return inserted;
}

vz::Result<std::uint64_t, MetaError> Meta::import_ops_from(const vz_store::Db& other) {
  VZ_TRY_ASSIGN(std::vector<vz_store::LogHead> heads, other.op_summary());
  // The zarn log's key (00) sorts before every container log's (01 ...), so membership, grants and
  // keys arrive before the file operations that need them.
  std::sort(heads.begin(), heads.end(), [](const vz_store::LogHead& a, const vz_store::LogHead& b) {
    return std::tie(a.log, a.author, a.max_seq) < std::tie(b.log, b.author, b.max_seq);
  });
  std::uint64_t applied = 0;
  for (const vz_store::LogHead& head : heads) {
    VZ_TRY_ASSIGN(const std::uint64_t ours, db_->op_max_seq(head.log, head.author));
    if (ours >= head.max_seq) continue;
    VZ_TRY_ASSIGN(std::vector<vz_store::Bytes> rows, other.ops_range(head.log, head.author, ours + 1, kNoLimit));
    for (const vz_store::Bytes& row : rows) {
      // A rejected operation is skipped like one a peer sent; the ones after it then wait as gaps.
      auto outcome = ingest(row);
      if (outcome.has_value() && outcome->is<IngestOutcome::Applied>()) ++applied;
    }
  }
  return applied;
}

vz::Result<void, MetaError> Meta::rebuild_state() {
  // Version rows that carry a superseded time stay: the rebuilt folds take their times back from
  // them, and the rewrite keeps them.
  VZ_TRY(db_->with([](vz_store::Conn& conn) {
    return conn.exec(
        "DELETE FROM tree; DELETE FROM commits; "
        "DELETE FROM versions WHERE retained = 0 AND superseded_ms IS NULL;");
  }));
  slots_.clear();
  zarn_items_.clear();
  return refresh_zarn();
}

namespace {

// One stored row as read, each column in the type it is stored with.
struct RawOpRow {
  bool typed = false;
  vz_store::Bytes log;
  Id32 author{};
  std::uint64_t seq = 0;
  Id32 op_id{};
  vz_store::Bytes envelope;
};

vz_store::StoreResult<std::vector<RawOpRow>> read_all_ops(vz_store::Conn& conn) {
  VZ_TRY_ASSIGN(vz_store::Stmt s,
                conn.prepare("SELECT log_id, author, seq, op_id, envelope FROM ops ORDER BY log_id, author, seq"));
  std::vector<RawOpRow> rows;
  for (;;) {
    VZ_TRY_ASSIGN(const bool more, s.step());
    if (!more) return rows;
    RawOpRow row;
    // A seq that is no integer fails the whole check; every other column only makes its row bad.
    VZ_TRY_ASSIGN(row.seq, s.u64(2));
    row.typed = s.is_blob(0) && s.is_blob(1, 32) && s.is_blob(3, 32) && s.is_blob(4);
    if (row.typed) {
      VZ_TRY_ASSIGN(row.log, s.blob(0));
      VZ_TRY_ASSIGN(row.author, s.fixed<32>(1));
      VZ_TRY_ASSIGN(row.op_id, s.fixed<32>(3));
      VZ_TRY_ASSIGN(row.envelope, s.blob(4));
    }
    rows.push_back(std::move(row));
  }
}

// The prev the row must carry: its author's previous row in the log when that is seq - 1, zero for
// seq 1; none after a hole or a missing first row.
std::optional<Id32> expected_prev(const RawOpRow* previous, const RawOpRow& row) {
  if (previous != nullptr && previous->log == row.log && previous->author == row.author &&
      previous->seq != std::numeric_limits<std::uint64_t>::max() && previous->seq + 1 == row.seq) {
    return previous->op_id;
  }
  if (row.seq == 1) return Id32{};
  return std::nullopt;
}

bool row_is_good(const RawOpRow& row, const std::optional<Id32>& prev) {
  auto decoded = OpEnvelope::from_bytes(row.envelope);
  if (!decoded) return false;
  const OpEnvelope& env = *decoded;
  if (env.id() != row.op_id || env.author != row.author || env.seq != row.seq || env.log.to_bytes() != row.log) {
    return false;
  }
  return env.verify_signature() && prev.has_value() && env.prev == *prev;
}

}  // namespace

vz_store::StoreResult<ChainCheck> verify_op_chains(const vz_store::Db& db) {
  // The lock is held only while reading; the checks run after it is released.
  VZ_TRY_ASSIGN(const std::vector<RawOpRow> rows, db.with([](vz_store::Conn& conn) { return read_all_ops(conn); }));
  ChainCheck out;
  out.total = rows.size();
  const RawOpRow* previous = nullptr;
  for (const RawOpRow& row : rows) {
    if (!row.typed) {
      ++out.bad;
      continue;
    }
    if (!row_is_good(row, expected_prev(previous, row))) ++out.bad;
    previous = &row;
  }
  return out;
}

}  // namespace vz_meta
