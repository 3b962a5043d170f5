// Ingest: the one way operations enter the `ops` table, with the checks every operation passes
// whoever wrote it, the fork guards and the incremental apply of container operations.
#include <algorithm>

#include "vz_crypto/hash.hpp"
#include "vz_meta/meta.hpp"
#include "vz_meta/meta_mirror.hpp"

namespace vz_meta {
namespace {

constexpr std::string_view kHaltedValue = "1";

bool all_zero(const Id32& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_genesis(const OpEnvelope& env) {
  const auto* plain = env.body.get_if<OpBody::Plain>();
  return plain != nullptr && plain->op.get_if<PlainOp::Genesis>() != nullptr;
}

Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// The versions whose rows an applied operation may have changed: the operation's own version
// first, then those it supersedes or commits.
std::vector<VersionId> touched_versions(const Id32& op_id, const FileOp& op) {
  std::vector<VersionId> out{op_id};
  if (const auto* put = op.get_if<FileOp::Put>()) {
    out.insert(out.end(), put->supersedes.begin(), put->supersedes.end());
  } else if (const auto* del = op.get_if<FileOp::Delete>()) {
    out.insert(out.end(), del->supersedes.begin(), del->supersedes.end());
  } else if (const auto* commit = op.get_if<FileOp::Commit>()) {
    out.insert(out.end(), commit->versions.begin(), commit->versions.end());
  }
  return out;
}

}  // namespace

vz::Result<IngestOutcome, MetaError> Meta::ingest(std::span<const std::uint8_t> bytes) {
  VZ_TRY_ASSIGN(OpEnvelope env, OpEnvelope::from_bytes(bytes));
  if (page_mode_) {
    // A zarn-log operation refreshes everything, in transactions of its own.
    if (env.log.is_zarn()) {
      close_page_tx();
    } else {
      open_page_tx();
    }
  }
  // What is stored, served and hashed is the canonical encoding of the decoded envelope: bytes a
  // sender appended after it never enter the database.
  const Bytes encoding = env.to_bytes();
  const Id32 op_id = vz_crypto::blake3(encoding);

  if (is_genesis(env)) {
    if (!all_zero(env.zarn_id) || op_id != zarn_id_)
      return vz::unexpected(MetaError::rejected("genesis of another zarn"));
  } else if (env.zarn_id != zarn_id_) {
    return vz::unexpected(MetaError::rejected("wrong zarn"));
  }
  if (!env.verify_signature()) return vz::unexpected(MetaError::rejected("bad signature"));

  const Bytes log_key = env.log.to_bytes();
  VZ_TRY_ASSIGN(std::optional<vz_store::StoredOp> stored, db_->op_get(log_key, env.author, env.seq));
  if (stored) {
    if (stored->op_id == op_id) return IngestOutcome{IngestOutcome::Duplicate{}};
    // A halt must be durable at once, and a report is authored in transactions of its own.
    close_page_tx();
    VZ_TRY(report_fork(stored->envelope, encoding, env));
    return IngestOutcome{IngestOutcome::Fork{env.log, env.author, env.seq}};
  }
  return ingest_next(env, op_id, log_key, encoding);
}

// The envelope's place is free: it continues its author's chain, lies beyond a gap, or is behind.
vz::Result<IngestOutcome, MetaError> Meta::ingest_next(const OpEnvelope& env, const Id32& op_id, const Bytes& log_key,
                                                       std::span<const std::uint8_t> encoding) {
  VZ_TRY_ASSIGN(const std::uint64_t max_seq, db_->op_max_seq(log_key, env.author));
  if (env.seq <= max_seq) return vz::unexpected(MetaError::rejected("seq"));
  if (env.seq > max_seq + 1) return IngestOutcome{IngestOutcome::Gap{}};

  Id32 expected_prev{};
  if (max_seq > 0) {
    VZ_TRY_ASSIGN(std::optional<vz_store::StoredOp> prev, db_->op_get(log_key, env.author, max_seq));
    if (prev) expected_prev = prev->op_id;
  }
  if (env.prev != expected_prev) return vz::unexpected(MetaError::rejected("prev does not match"));

  VZ_TRY(db_->op_insert(log_key, env.author, env.seq, op_id, env.hlc.value(), encoding));
  VZ_TRY(observe(env.hlc));

  if (const Id16* container = env.log.container_id()) {
    const Id16 id = *container;
    VZ_TRY_ASSIGN(std::vector<FileId> changed, apply_container_envelope(id, env, op_id));
    return IngestOutcome{IngestOutcome::Applied{env.log, std::move(changed)}};
  }
  zarn_ops_.insert_or_assign(op_id, env);
  VZ_TRY(refresh_zarn());
  return IngestOutcome{IngestOutcome::Applied{LogId::zarn(), {}}};
}

vz_store::StoreResult<void> Meta::observe(Hlc seen) {
  const Hlc next = observe_hlc(last_hlc_, seen, clock_());
  if (next <= last_hlc_) return {};
  last_hlc_ = next;
  // Inside a page's transaction the value is written once, just before the transaction commits:
  // it becomes durable at the same moment either way.
  if (page_tx_open_) {
    page_hlc_dirty_ = true;
    return {};
  }
  const Bytes value = be64(next.value());
  return db_->local_set("hlc", value);
}

vz::Result<void, MetaError> Meta::report_fork(std::span<const std::uint8_t> stored,
                                              std::span<const std::uint8_t> received, const OpEnvelope& env) {
  if (env.author == identity_.device_id) {
    // This device signed two operations at one place: it must never write again, also after a
    // restart, or it would keep extending two histories.
    halted_ = true;
    const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(kHaltedValue.data()),
                                              kHaltedValue.size());
    VZ_TRY(db_->local_set("halted", value));
    return {};
  }
  const auto known = state_.devices.find(env.author);
  if (known != state_.devices.end() && known->second.removed && known->second.removed->forked) return {};
  if (halted_ || state_.active_device(identity_.device_id) == nullptr) return {};

  VZ_TRY_ASSIGN(const Summary summary, this->summary());
  FinalSeqs final_seqs;
  for (const auto& [log, seqs] : summary) {
    for (const auto& [author, seq] : seqs) {
      if (author == env.author) final_seqs.emplace_back(log, seq);
    }
  }
  ZarnOp report{ZarnOp::ReportFork{Bytes(stored.begin(), stored.end()), Bytes(received.begin(), received.end()),
                                   std::move(final_seqs)}};
  VZ_TRY(author_zarn_as(nullptr, report));
  return {};
}

void Meta::set_own_floor(const LogId& log, std::uint64_t seq) {
  std::uint64_t& floor = own_floors_[log];
  floor = std::max(floor, seq);
}

vz_store::StoreResult<bool> Meta::is_catching_up() const {
  for (const auto& [log, floor] : own_floors_) {
    VZ_TRY_ASSIGN(const std::uint64_t stored, db_->op_max_seq(log.to_bytes(), identity_.device_id));
    if (stored < floor) return true;
  }
  return false;
}

vz::Result<std::vector<FileId>, MetaError> Meta::apply_container_envelope(const Id16& container, const OpEnvelope& env,
                                                                          const Id32& op_id) {
  const auto slot_it = slots_.find(container);
  if (slot_it == slots_.end()) return std::vector<FileId>{};
  if (!state_.authorises_file_op(container, env.author, env.seq, Stamp{env.hlc, env.author})) {
    return std::vector<FileId>{};
  }
  std::optional<FileOp> op = decode_file_op(keyring_, container, env);
  if (!op) return std::vector<FileId>{};

  const std::uint64_t now_ms = clock_();
  std::vector<VersionId> versions = touched_versions(op_id, *op);
  const bool is_commit = op->get_if<FileOp::Commit>() != nullptr;
  ContainerFold& fold = slot_it->second.fold;
  if (page_tx_open_ &&
      std::find(page_containers_.begin(), page_containers_.end(), container) == page_containers_.end()) {
    page_containers_.push_back(container);
  }
  std::vector<FileId> changed = fold.apply(ContainerOp{op_id, env.author, env.seq, env.hlc, std::move(*op)}, now_ms);
  VZ_TRY(persist(container, fold, versions, changed));

  if (is_commit) {
    const auto commit = fold.commits().find(op_id);
    if (commit != fold.commits().end()) {
      const CommitInfo& info = commit->second;
      VZ_TRY(db_->with([&](vz_store::Conn& conn) { return write_commit_row(conn, container, info); }));
    }
  }
  return changed;
}

vz_store::StoreResult<void> Meta::persist(const Id16& container, const ContainerFold& fold,
                                          const std::vector<VersionId>& versions, const std::vector<FileId>& files) {
  const auto write = [&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    for (const VersionId& v : versions) VZ_TRY(write_version_row(conn, container, fold, v));
    for (const FileId& f : files) VZ_TRY(write_tree_row(conn, container, fold, f));
    return {};
  };
  if (!page_tx_open_) return db_->tx(write);
  // Inside a page's transaction the rows of one operation still go in or fail together.
  // The savepoint statements run once per operation: they go through the connection's kept
  // statements rather than being compiled for each run.
  return db_->with([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    {
      VZ_TRY_ASSIGN(vz_store::Stmt begin, conn.prepare("SAVEPOINT persist"));
      VZ_TRY(begin.run());
    }
    auto written = write(conn);
    if (!written) {
      vz::ignore_error(conn.exec("ROLLBACK TO persist; RELEASE persist"),
                       "the error of the writes is what counts; a lost transaction is noticed after");
      return written;
    }
    VZ_TRY_ASSIGN(vz_store::Stmt release, conn.prepare("RELEASE persist"));
    return release.run();
  });
}

// ---- pages ----

std::vector<vz::Result<IngestOutcome, MetaError>> Meta::ingest_page(std::span<const Bytes> page) {
  std::vector<vz::Result<IngestOutcome, MetaError>> out;
  out.reserve(page.size());
  page_mode_ = true;
  for (const Bytes& bytes : page) {
    out.push_back(ingest(bytes));
    if (out.back().has_value() || !page_tx_open_) continue;
    // Some errors make the database roll back the whole open transaction by itself.
    auto lost = db_->with(
        [](vz_store::Conn& conn) { return vz_store::StoreResult<bool>(!conn.in_transaction()); });
    if (lost.value_or(true)) recover_page_tx();
  }
  close_page_tx();
  page_mode_ = false;
  return out;
}

void Meta::open_page_tx() {
  if (page_tx_open_) return;
  // Without the transaction every statement simply commits on its own.
  page_tx_open_ = db_->with([](vz_store::Conn& conn) { return conn.exec("BEGIN"); }).has_value();
  page_containers_.clear();
}

void Meta::close_page_tx() {
  if (!page_tx_open_) return;
  const Bytes hlc = be64(last_hlc_.value());
  const bool write_hlc = page_hlc_dirty_;
  page_hlc_dirty_ = false;
  auto committed = db_->with([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    if (write_hlc) VZ_TRY(vz_store::local_set(conn, "hlc", hlc));
    return conn.exec("COMMIT");
  });
  if (!committed) {
    vz::ignore_error(db_->with([](vz_store::Conn& conn) { return conn.exec("ROLLBACK"); }),
                     "the failed commit is what counts; the folds are rebuilt either way");
    recover_page_tx();
    return;
  }
  page_tx_open_ = false;
  page_containers_.clear();
}

// The rows of the lost transaction are gone while the folds in memory still hold their operations:
// the touched folds are rebuilt from what is stored. A fold that cannot be rebuilt now stays
// unloaded until the next refresh loads it.
void Meta::recover_page_tx() {
  page_tx_open_ = false;
  page_hlc_dirty_ = false;
  const std::vector<Id16> touched = std::move(page_containers_);
  page_containers_.clear();
  for (const Id16& container : touched) {
    slots_.erase(container);
    vz::ignore_error(check_slot(container), "a fold that cannot be rebuilt now is loaded by the next refresh");
  }
}

}  // namespace vz_meta
