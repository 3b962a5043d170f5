// Ingest: the one way operations enter the `ops` table, with the checks every operation passes
// whoever wrote it, the fork guards and the incremental apply of container operations.
#include <algorithm>
#include <optional>

#include "vz_meta/envelope_check.hpp"
#include "vz_meta/meta.hpp"
#include "vz_meta/meta_mirror.hpp"
#include "vz_meta/meta_page_tx.hpp"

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
  return ingest_checked(check_envelope(bytes));
}

vz::Result<IngestOutcome, MetaError> Meta::ingest_checked(const CheckedEnvelope& checked) {
  if (!checked.env) return vz::unexpected(checked.env.error());
  const OpEnvelope& env = *checked.env;
  if (page_ != nullptr) {
    // A zarn-log operation refreshes everything, in transactions of its own.
    if (env.log.is_zarn()) {
      page_->commit();
    } else {
      page_->begin();
    }
  }
  const Bytes& encoding = checked.encoding;
  const Id32& op_id = checked.op_id;

  if (is_genesis(env)) {
    if (!all_zero(env.zarn_id) || op_id != zarn_id_)
      return vz::unexpected(MetaError::rejected("genesis of another zarn"));
  } else if (env.zarn_id != zarn_id_) {
    return vz::unexpected(MetaError::rejected("wrong zarn"));
  }
  if (!checked.signature_ok) return vz::unexpected(MetaError::rejected("bad signature"));

  const Bytes log_key = env.log.to_bytes();
  // One seek finds the author's chain head; the place itself is looked at only when it lies at or
  // below the head, which is rare (a duplicate, a fork, or a hole left by an import).
  VZ_TRY_ASSIGN(const std::optional<vz_store::OpHead> head, db_->op_head(log_key, env.author));
  const std::uint64_t max_seq = head ? head->seq : 0;
  if (env.seq <= max_seq) {
    if (env.seq == max_seq && head->op_id == op_id) return IngestOutcome{IngestOutcome::Duplicate{}};
    VZ_TRY_ASSIGN(std::optional<vz_store::StoredOp> stored, db_->op_get(log_key, env.author, env.seq));
    if (!stored) return vz::unexpected(MetaError::rejected("seq"));
    if (stored->op_id == op_id) return IngestOutcome{IngestOutcome::Duplicate{}};
    // A halt must be durable at once, and a report is authored in transactions of its own.
    if (page_ != nullptr) page_->commit();
    VZ_TRY(report_fork(stored->envelope, encoding, env));
    return IngestOutcome{IngestOutcome::Fork{env.log, env.author, env.seq}};
  }
  if (env.seq > max_seq + 1) return IngestOutcome{IngestOutcome::Gap{}};
  const Id32 expected_prev = head ? head->op_id : Id32{};
  if (env.prev != expected_prev) return vz::unexpected(MetaError::rejected("prev does not match"));
  return ingest_next(env, op_id, log_key, encoding);
}

// The envelope continues its author's chain: it is stored, observed and applied.
vz::Result<IngestOutcome, MetaError> Meta::ingest_next(const OpEnvelope& env, const Id32& op_id, const Bytes& log_key,
                                                       std::span<const std::uint8_t> encoding) {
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
  if (page_ != nullptr && page_->open()) {
    page_->clock_rose();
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
  if (page_ != nullptr && page_->open()) page_->touched(container);
  std::vector<FileId> changed = fold.apply(ContainerOp{op_id, env.author, env.seq, env.hlc, std::move(*op)}, now_ms);
  const CommitInfo* commit = nullptr;
  if (is_commit) {
    const auto found = fold.commits().find(op_id);
    if (found != fold.commits().end()) commit = &found->second;
  }
  VZ_TRY(persist(container, fold, versions, changed, commit));
  return changed;
}

vz_store::StoreResult<void> Meta::persist(const Id16& container, const ContainerFold& fold,
                                          const std::vector<VersionId>& versions, const std::vector<FileId>& files,
                                          const CommitInfo* commit) {
  const auto write = [&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    for (const VersionId& v : versions) VZ_TRY(write_version_row(conn, container, fold, v));
    for (const FileId& f : files) VZ_TRY(write_tree_row(conn, container, fold, f));
    if (commit != nullptr) VZ_TRY(write_commit_row(conn, container, *commit));
    return {};
  };
  if (page_ == nullptr || !page_->open()) return db_->tx(write);
  return db_->with([&](vz_store::Conn& conn) { return page_->write_rows(conn, write); });
}

// ---- pages ----

std::vector<vz::Result<IngestOutcome, MetaError>> Meta::ingest_page(std::span<const Bytes> page) {
  std::vector<vz::Result<IngestOutcome, MetaError>> out;
  out.reserve(page.size());
  // The database stays held for the whole page, so that no other writer's statement (a store's
  // row sharing meta.db) lands inside the page's transaction or fails for finding one open.
  db_->held([&] {
    PageTx tx(*this, out);
    tx.replay_on_failure();
    // Decoding and signatures depend on the bytes alone: they are checked on several threads while
    // the envelopes are stored and applied here one by one, in page order.
    PageChecker checker(page);
    std::size_t i = 0;
    while (i < page.size()) {
      out.push_back(ingest_checked(checker.get(i)));
      tx.check_after_result();
      const std::optional<std::size_t> again = tx.restart();
      i = again ? *again : i + 1;
    }
    tx.commit();
  });
  return out;
}

PageTx::PageTx(Meta& meta, Results& results) : meta_(meta), results_(results) { meta_.page_ = this; }

PageTx::~PageTx() {
  commit();
  meta_.page_ = nullptr;
}

void PageTx::begin() {
  if (open_) return;
  // Without the transaction every statement simply commits on its own.
  open_ = meta_.db_->with([](vz_store::Conn& conn) { return vz_store::begin_transaction(conn); }).has_value();
  hlc_dirty_ = hlc_owed_;
  hlc_owed_ = false;
  first_result_ = results_.size();
  containers_.clear();
}

void PageTx::commit() {
  if (!open_) return;
  const Bytes hlc = be64(meta_.last_hlc_.value());
  const bool write_hlc = hlc_dirty_;
  auto committed = meta_.db_->with([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    if (write_hlc) VZ_TRY(vz_store::local_set(conn, "hlc", hlc));
    if (auto done = vz_store::commit_transaction(conn); !done) {
      vz_store::rollback_transaction(conn);
      return done;
    }
    return {};
  });
  if (!committed) {
    lose(committed.error());
    return;
  }
  open_ = false;
  containers_.clear();
}

void PageTx::check_after_result() {
  if (!open_) return;
  // Some errors make the engine roll back the whole open transaction by itself.
  const std::optional<vz_store::StoreError> ended =
      meta_.db_->with([](vz_store::Conn& conn) -> std::optional<vz_store::StoreError> {
        if (conn.in_transaction()) return std::nullopt;
        return conn.last_error();
      });
  if (!ended) return;
  // The error of the operation that ended it says best why; the connection's error otherwise.
  const vz_store::StoreError* own = last_storage_error();
  lose(own != nullptr ? vz_store::StoreError(*own) : *ended);
}

const vz_store::StoreError* PageTx::last_storage_error() const {
  if (results_.empty() || results_.back().has_value()) return nullptr;
  return results_.back().error().storage();
}

std::optional<std::size_t> PageTx::restart() {
  if (!write_failed_) return std::nullopt;
  write_failed_ = false;
  if (!open_) return std::nullopt;
  savepoints_ = true;
  meta_.db_->with([](vz_store::Conn& conn) { vz_store::rollback_transaction(conn); });
  const bool rolled_back = !meta_.db_->with([](vz_store::Conn& conn) { return conn.in_transaction(); });
  open_ = false;
  hlc_owed_ = hlc_dirty_ || hlc_owed_;
  hlc_dirty_ = false;
  // The folds go back to what is stored; their rows are left as they are, as a savepoint leaves them.
  bool refolded = rolled_back;
  for (const Id16& container : containers_) {
    if (refolded) refolded = meta_.refold_container(container).has_value();
  }
  if (!refolded) {
    // Taken in again over a fold that is not what is stored, the operations could get other
    // results: each of them fails with the error of the write, as when the transaction is lost.
    const vz_store::StoreError* own = last_storage_error();
    lose(own != nullptr ? vz_store::StoreError(*own)
                        : meta_.db_->with([](vz_store::Conn& conn) { return conn.last_error(); }));
    return std::nullopt;
  }
  containers_.clear();
  results_.resize(first_result_);
  return first_result_;
}

void PageTx::touched(const Id16& container) {
  if (std::find(containers_.begin(), containers_.end(), container) == containers_.end()) {
    containers_.push_back(container);
  }
}

// The rows of the lost transaction are gone while the folds in memory still hold its operations:
// the touched folds are rebuilt from what is stored. A fold that cannot be rebuilt now stays
// unloaded until the next refresh loads it.
void PageTx::lose(const vz_store::StoreError& why) {
  open_ = false;
  hlc_dirty_ = false;
  for (std::size_t i = first_result_; i < results_.size(); ++i) results_[i] = vz::unexpected(MetaError(why));
  const std::vector<Id16> touched = std::move(containers_);
  containers_.clear();
  for (const Id16& container : touched) {
    meta_.slots_.erase(container);
    vz::ignore_error(meta_.check_slot(container), "a fold that cannot be rebuilt now is loaded by the next refresh");
  }
}

}  // namespace vz_meta
