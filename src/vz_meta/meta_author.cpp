// Authoring: this device's operations become the next signed envelope of its chain in a log and
// then enter the database through ingest, exactly like a peer's.
#include "vz/platform/zero.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/envelope_check.hpp"
#include "vz_meta/meta.hpp"
#include "vz_meta/meta_page_tx.hpp"

namespace vz_meta {
namespace {

Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// Seals an encoded operation; the plaintext is wiped once it is sealed.
OpEnvelope seal(const Header& header, std::uint32_t epoch, const vz_crypto::Key& body_key, Bytes plaintext,
                const vz_crypto::SigningSeed& seed) {
  OpEnvelope env = OpEnvelope::new_encrypted(header, epoch, body_key, plaintext, seed);
  if (!plaintext.empty()) vz::secure_zero(plaintext.data(), plaintext.size());
  return env;
}

// Removes one mirrored row again, only when it is exactly the authored operation.
vz_store::StoreResult<void> unmirror(const vz_store::Db& mirror, const OpEnvelope& env, const Id32& op_id) {
  const Bytes log_key = env.log.to_bytes();
  return mirror.with([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    VZ_TRY_ASSIGN(vz_store::Stmt s,
                  conn.query("DELETE FROM ops WHERE log_id = ?1 AND author = ?2 AND seq = ?3 AND op_id = ?4", log_key,
                             env.author, env.seq, op_id));
    return s.run();
  });
}

}  // namespace

vz_store::StoreResult<Hlc> Meta::issue_hlc() {
  last_hlc_ = next_own_hlc(last_hlc_, clock_());
  // Inside an open transaction the value is written once, as it commits.
  if (page_ != nullptr && page_->open()) {
    page_->clock_rose();
    return last_hlc_;
  }
  const Bytes hlc_value = be64(last_hlc_.value());
  VZ_TRY(db_->local_set("hlc", hlc_value));
  return last_hlc_;
}

vz::Result<Header, MetaError> Meta::next_fields(const LogId& log, const Identity& identity) {
  const Bytes log_key = log.to_bytes();
  const Id32& author = identity.device_id;
  VZ_TRY_ASSIGN(const std::optional<vz_store::OpHead> head, db_->op_head(log_key, author));
  const std::uint64_t max_seq = head ? head->seq : 0;
  if (author == identity_.device_id) {
    const auto floor = own_floors_.find(log);
    if (floor != own_floors_.end() && floor->second > max_seq) return vz::unexpected(MetaError::catching_up());
  }
  const Id32 prev = head ? head->op_id : Id32{};
  VZ_TRY(issue_hlc());

  Header h;
  h.zarn_id = zarn_id_;
  h.log = log;
  h.author = author;
  h.seq = max_seq + 1;
  h.prev = prev;
  h.hlc = last_hlc_;
  return h;
}

// The mirror receives the operation first, so a device recovering onto a removable store never
// holds an operation locally that the store lacks. When ingest then fails and meta.db holds
// nothing at the operation's place, the mirrored row goes again: otherwise the mirror would keep an
// operation at a seq that this device will hand to a different operation next time.
vz::Result<IngestOutcome, MetaError> Meta::mirror_and_ingest(const OpEnvelope& env) {
  VZ_TRY(mirror_op(mirror_.get(), env));
  const Bytes encoding = env.to_bytes();
  auto outcome = ingest(encoding);
  if (!outcome.has_value()) unmirror_unless_stored(env);
  return outcome;
}

void Meta::unmirror_unless_stored(const OpEnvelope& env) {
  if (!mirror_) return;
  auto local = db_->op_get(env.log.to_bytes(), env.author, env.seq);
  if (local.has_value() && !local->has_value()) {
    vz::ignore_error(unmirror(*mirror_, env, env.id()),
                     "a failing clean-up leaves the ingest's error as the one worth reporting");
  }
}

vz::Result<IngestOutcome, MetaError> Meta::author_one_file(const FileOpFor& item, std::optional<OpEnvelope>& out) {
  if (halted_) return vz::unexpected(MetaError::forked());
  const Id16& container = item.container;
  if (!state_.has_grant(container, identity_.device_id)) {
    return vz::unexpected(MetaError::not_allowed("no grant for this container"));
  }
  const ContainerInfo* info = state_.container(container);
  if (info == nullptr || info->deleted) return vz::unexpected(MetaError::not_found("container"));
  const std::uint32_t epoch = info->epoch;
  const vz_crypto::Key* key = keyring_.container_key(container, epoch);
  if (key == nullptr) return vz::unexpected(MetaError::no_key("container"));

  const LogId log = LogId::container(container);
  const vz_crypto::Key body_key = log_key(log, *key);
  VZ_TRY_ASSIGN(const Header header, next_fields(log, identity_));
  out = seal(header, epoch, body_key, encode(item.op), identity_.seed);
  const OpEnvelope& env = *out;

  VZ_TRY(mirror_op(mirror_.get(), env));
  Bytes encoding = env.to_bytes();
  const Id32 op_id = vz_crypto::blake3(encoding);
  // Signed by this device a moment ago: the signature needs no second look.
  auto outcome = ingest_checked(CheckedEnvelope{env, std::move(encoding), op_id, true});
  if (!outcome.has_value()) unmirror_unless_stored(env);
  return outcome;
}

vz::Result<AuthoredFile, MetaError> Meta::author_file(const Id16& container, const FileOp& op) {
  const FileOpFor one{container, op};
  return std::move(author_files(std::span<const FileOpFor>(&one, 1)).front());
}

std::vector<vz::Result<AuthoredFile, MetaError>> Meta::author_files(std::span<const FileOpFor> ops) {
  std::vector<vz::Result<IngestOutcome, MetaError>> outcomes;
  outcomes.reserve(ops.size());
  std::vector<std::optional<OpEnvelope>> envs(ops.size());
  const auto author_each = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) outcomes.push_back(author_one_file(ops[i], envs[i]));
  };
  if (page_ != nullptr || mirror_) {
    // Inside a page's transaction the operations join it. With a mirror each goes on its own: a
    // lost transaction would leave mirrored rows at places the next operation is handed.
    author_each();
  } else {
    // The database stays held for the whole group, so that no other writer's statement (a store's
    // row sharing meta.db) lands inside the transaction or fails for finding one open.
    db_->held([&] {
      PageTx tx(*this, outcomes);
      for (std::size_t i = 0; i < ops.size(); ++i) {
        tx.begin();
        outcomes.push_back(author_one_file(ops[i], envs[i]));
        tx.check_after_result();
      }
      tx.commit();
    });
  }

  std::vector<vz::Result<AuthoredFile, MetaError>> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!outcomes[i].has_value()) {
      out.push_back(vz::unexpected(std::move(outcomes[i]).error()));
      continue;
    }
    auto* applied = std::get_if<IngestOutcome::Applied>(&outcomes[i]->value);
    if (applied == nullptr) {
      out.push_back(vz::unexpected(MetaError::rejected("own op was not accepted")));
      continue;
    }
    out.push_back(AuthoredFile{std::move(*envs[i]), std::move(applied->changed)});
  }
  return out;
}

vz::Result<OpEnvelope, MetaError> Meta::author_zarn_as(const Identity* identity, const ZarnOp& op) {
  if (halted_) return vz::unexpected(MetaError::forked());
  const std::uint32_t epoch = state_.zarn_epoch;
  const vz_crypto::Key* key = keyring_.zarn_key(epoch);
  if (key == nullptr) return vz::unexpected(MetaError::no_key("zarn"));
  const vz_crypto::Key body_key = log_key(LogId::zarn(), *key);

  const Identity& author = identity != nullptr ? *identity : identity_;
  VZ_TRY_ASSIGN(const Header header, next_fields(LogId::zarn(), author));
  OpEnvelope env = seal(header, epoch, body_key, encode(op), author.seed);

  VZ_TRY(mirror_and_ingest(env));
  return env;
}

vz::Result<OpEnvelope, MetaError> Meta::author_plain(const PlainOp& op) {
  if (halted_) return vz::unexpected(MetaError::forked());
  VZ_TRY_ASSIGN(const Header header, next_fields(LogId::zarn(), identity_));
  OpEnvelope env = OpEnvelope::finish(header, OpBody{OpBody::Plain{op}}, identity_.seed);
  VZ_TRY(mirror_and_ingest(env));
  return env;
}

}  // namespace vz_meta
