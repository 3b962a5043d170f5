// The zarn refresh: decoding the zarn log, folding it, learning the keys it carries for this
// device, and rebuilding the container folds whose authorisation or keys changed.
//
// Keys reach a device in two ways. A rotation (of the zarn key or of a container key) and a grant
// seal the new key to each recipient with HPKE under info bytes that bind it to the zarn, the
// container and the epoch:
//   zarn key of epoch e             zarn_key_info(zarn id, e)
//   container key of (c, e)         container_key_info(zarn id, c, e)
// and a rotation to epoch e wraps the preferred key of e - 1 under the new key:
//   wrapped_prev = nonce (24) || XChaCha20-Poly1305(previous key) || tag (16), 72 bytes,
//   associated data wrap_aad(zarn id, container or none, e)
// so a holder of any epoch learns every earlier one, one rotation at a time.
#include <algorithm>

#include "vz/platform/zero.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/meta.hpp"

namespace vz_meta {
namespace {

// Passes of a refresh that may change keys; the loop always ends.
constexpr int kMaxKeyPasses = 64;

using ItemPtr = std::shared_ptr<const ZarnItem>;

ItemPtr make_item(ZarnItem item) { return std::make_shared<const ZarnItem>(std::move(item)); }

bool is_unopened(const ItemPtr& item) { return std::holds_alternative<ZarnItem::Unopened>(item->value); }

// The item of a sealed zarn body: the first key of its epoch that opens it decides.
ZarnItem open_zarn_body(const KeyRing& ring, const OpEnvelope& env, const OpBody::Sealed& sealed) {
  const auto keys = ring.zarn_keys.find(sealed.epoch);
  if (keys == ring.zarn_keys.end()) return ZarnItem{ZarnItem::Unopened{}};
  for (const vz_crypto::Key& key : keys->second) {
    std::optional<Bytes> plain = env.open_body(log_key(LogId::zarn(), key));
    if (!plain) continue;
    auto op = decode_from<ZarnOp>(*plain);
    if (!plain->empty()) vz::secure_zero(plain->data(), plain->size());
    if (!op) return ZarnItem{ZarnItem::Unopened{}};
    return ZarnItem{ZarnItem::Op{std::move(op).value()}};
  }
  return ZarnItem{ZarnItem::Unopened{}};
}

ZarnItem decode_item(const KeyRing& ring, const OpEnvelope& env) {
  if (const auto* plain = env.body.get_if<OpBody::Plain>()) return ZarnItem{ZarnItem::Plain{plain->op}};
  return open_zarn_body(ring, env, std::get<OpBody::Sealed>(env.body.value));
}

// A key of exactly 32 bytes, or none.
std::optional<vz_crypto::Key> as_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != vz_crypto::kKeyBytes) return std::nullopt;
  return vz_crypto::Key(bytes.first<vz_crypto::kKeyBytes>());
}

KeyList clone_list(const KeyList& list) {
  KeyList out;
  out.reserve(list.size());
  for (const vz_crypto::Key& k : list) out.push_back(k.clone());
  return out;
}

// Every key that `wrapped` opens to under one of `keys`; each key of the list is tried.
std::vector<vz_crypto::Key> unwrap_all(const KeyList& keys, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> wrapped) {
  std::vector<vz_crypto::Key> out;
  for (const vz_crypto::Key& k : keys) {
    auto opened = vz_crypto::aead_open_prefixed_secret(k, aad, wrapped);
    if (!opened) continue;
    if (auto key = as_key(opened->span())) out.push_back(std::move(*key));
  }
  return out;
}

}  // namespace

vz::Result<void, MetaError> Meta::load_zarn_log() {
  VZ_TRY_ASSIGN(std::vector<vz_store::Bytes> rows, db_->ops_of_log(LogId::zarn().to_bytes()));
  for (const vz_store::Bytes& row : rows) {
    VZ_TRY_ASSIGN(OpEnvelope env, OpEnvelope::from_bytes(row));
    const Id32 id = env.id();
    zarn_ops_.try_emplace(id, std::move(env));
  }
  return {};
}

vz::Result<void, MetaError> Meta::refresh_zarn() {
  bool keys_changed = false;
  for (int passes = 0; passes < kMaxKeyPasses;) {
    decode_zarn_items();
    fold_state();
    if (!resolve_keys()) break;
    keys_changed = true;
    ++passes;
  }
  if (keys_changed) {
    const KeyRing& ring = keyring_;
    VZ_TRY(db_->tx([&ring](vz_store::Conn& conn) { return ring.save(conn); }));
  }
  VZ_TRY(mirror_zarn());

  // Ids first: a rebuild must not walk the state's map while it works.
  std::vector<Id16> containers;
  containers.reserve(state_.containers.size());
  for (const auto& [id, info] : state_.containers) containers.push_back(id);
  for (const Id16& id : containers) VZ_TRY(check_slot(id));
  return {};
}

void Meta::decode_zarn_items() {
  for (const auto& [id, env] : zarn_ops_) {
    auto it = zarn_items_.find(id);
    if (it != zarn_items_.end() && !is_unopened(it->second)) continue;
    ItemPtr item = make_item(decode_item(keyring_, env));
    if (it != zarn_items_.end()) {
      it->second = std::move(item);
    } else {
      zarn_items_.emplace(id, std::move(item));
    }
  }
}

void Meta::fold_state() {
  std::vector<ZarnEntry> entries;
  entries.reserve(zarn_ops_.size());
  for (const auto& [id, env] : zarn_ops_) {
    const auto it = zarn_items_.find(id);
    ZarnEntry e;
    e.item = it != zarn_items_.end() ? it->second : nullptr;
    e.op_id = id;
    e.author = env.author;
    e.seq = env.seq;
    e.hlc = env.hlc;
    entries.push_back(std::move(e));
  }
  state_ = fold_zarn(zarn_id_, entries);
}

bool Meta::resolve_keys() {
  // A snapshot in op-id order: the key ring changes during the walk, and every device walking in
  // the same order ends with the same key order, so the same chunk keys.
  std::vector<std::pair<Id32, ItemPtr>> snapshot(zarn_items_.begin(), zarn_items_.end());
  std::sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  bool changed = false;
  for (const auto& [id, item] : snapshot) {
    const bool prefer = state_.applied.contains(id);
    if (const auto* plain = std::get_if<ZarnItem::Plain>(&item->value)) {
      if (const auto* rot = plain->op.get_if<PlainOp::RotateZarnKey>()) changed |= learn_zarn_rotation(*rot, prefer);
    } else if (const auto* op = std::get_if<ZarnItem::Op>(&item->value)) {
      if (const auto* grant = op->op.get_if<ZarnOp::Grant>()) {
        changed |= learn_grant(*grant, prefer);
      } else if (const auto* rot = op->op.get_if<ZarnOp::RotateContainerKey>()) {
        changed |= learn_container_rotation(*rot, prefer);
      }
    }
  }
  return changed;
}

namespace {

// The key sealed to `me` in a rotation's list: the first pair naming this device decides.
std::optional<vz_crypto::Key> open_own_sealed(const Identity& me, const SealedKeys& sealed,
                                              std::span<const std::uint8_t> info) {
  const auto pair = std::find_if(sealed.begin(), sealed.end(), [&](const auto& p) { return p.first == me.device_id; });
  if (pair == sealed.end()) return std::nullopt;
  auto opened = vz_crypto::hpke_open(me.kx_secret, info, pair->second);
  if (!opened) return std::nullopt;
  return as_key(opened->span());
}


}  // namespace

bool Meta::learn_zarn_rotation(const PlainOp::RotateZarnKey& op, bool prefer) {
  bool changed = false;
  const std::uint32_t e = op.epoch;
  if (auto key = open_own_sealed(identity_, op.sealed, vz_crypto::zarn_key_info(zarn_id_, e))) {
    changed |= keyring::insert(keyring_.zarn_keys[e], std::move(*key), prefer);
  }
  const auto held = keyring_.zarn_keys.find(e);
  if (e == 0 || held == keyring_.zarn_keys.end()) return changed;
  const KeyList keys = clone_list(held->second);
  const Bytes aad = keyring::wrap_aad(zarn_id_, std::nullopt, e);
  for (vz_crypto::Key& prev : unwrap_all(keys, aad, op.wrapped_prev)) {
    changed |= keyring::insert(keyring_.zarn_keys[e - 1], std::move(prev), prefer);
  }
  return changed;
}

bool Meta::learn_grant(const ZarnOp::Grant& op, bool prefer) {
  if (op.device != identity_.device_id) return false;
  const Bytes info = vz_crypto::container_key_info(zarn_id_, op.container, op.epoch);
  auto opened = vz_crypto::hpke_open(identity_.kx_secret, info, op.sealed_key);
  if (!opened) return false;
  auto key = as_key(opened->span());
  if (!key) return false;
  return keyring_.add_container(op.container, op.epoch, std::move(*key), prefer);
}

bool Meta::learn_container_rotation(const ZarnOp::RotateContainerKey& op, bool prefer) {
  bool changed = false;
  const Id16& c = op.container;
  const std::uint32_t e = op.epoch;
  if (auto key = open_own_sealed(identity_, op.sealed, vz_crypto::container_key_info(zarn_id_, c, e))) {
    changed |= keyring_.add_container(c, e, std::move(*key), prefer);
  }
  const auto held = keyring_.container_keys.find({c, e});
  if (e == 0 || held == keyring_.container_keys.end()) return changed;
  const KeyList keys = clone_list(held->second);
  const Bytes aad = keyring::wrap_aad(zarn_id_, c, e);
  for (vz_crypto::Key& prev : unwrap_all(keys, aad, op.wrapped_prev)) {
    changed |= keyring_.add_container(c, e - 1, std::move(prev), prefer);
  }
  return changed;
}

std::optional<vz_crypto::ChunkKeys> Meta::chunk_keys(const Id16& container, std::uint32_t epoch) const {
  const vz_crypto::Key* key = keyring_.container_key(container, epoch);
  if (key == nullptr) return std::nullopt;
  return vz_crypto::ChunkKeys{vz_crypto::derive_key(vz_crypto::kChunkEncryptionContext.view(), key->span()),
                              vz_crypto::derive_key(vz_crypto::kChunkNonceContext.view(), key->span())};
}

vz::Result<void, MetaError> Meta::check_slot(const Id16& container) {
  if (!keyring_.has_container(container)) return {};
  Bytes auth = state_.auth_fingerprint(container);
  const std::uint64_t count = keyring_.fingerprint(container);
  const Slot* current = slot(container);
  if (current != nullptr && current->auth_fingerprint == auth && current->keyring_fingerprint == count) return {};
  return load_container(container, std::move(auth));
}

vz::Result<void, MetaError> Meta::load_container(const Id16& container, Bytes auth_fingerprint) {
  VZ_TRY_ASSIGN(ContainerFold fold, fold_stored(container));
  const std::uint64_t count = keyring_.fingerprint(container);
  slots_.insert_or_assign(container, Slot{std::move(auth_fingerprint), std::move(fold), count});
  // Looked up again: the slot was just stored, and nothing may be held across the insertion. The
  // stored superseded times are restored into it while its rows are compared.
  VZ_TRY(rewrite_derived(container, slots_.at(container).fold));
  return {};
}

vz::Result<void, MetaError> Meta::refold_container(const Id16& container) {
  VZ_TRY_ASSIGN(ContainerFold fold, fold_stored(container));
  VZ_TRY(db_->with([&](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, conn.query("SELECT version_id, superseded_ms FROM versions "
                                               "WHERE container_id = ?1 AND superseded_ms IS NOT NULL",
                                               container));
    for (;;) {
      VZ_TRY_ASSIGN(bool row, s.step());
      if (!row) return {};
      VZ_TRY_ASSIGN(const VersionId id, s.fixed<32>(0));
      VZ_TRY_ASSIGN(const std::uint64_t ms, s.u64(1));
      fold.restore_superseded_ms(id, ms);
    }
  }));
  // The fold keeps the fingerprints it was built under.
  const Slot* current = slot(container);
  Bytes auth = current != nullptr ? current->auth_fingerprint : state_.auth_fingerprint(container);
  const std::uint64_t count = current != nullptr ? current->keyring_fingerprint : keyring_.fingerprint(container);
  slots_.insert_or_assign(container, Slot{std::move(auth), std::move(fold), count});
  return {};
}

vz::Result<ContainerFold, MetaError> Meta::fold_stored(const Id16& container) {
  ContainerFold fold(container);
  // The log is decoded and folded as its rows are read, in the order they are stored (the fold's
  // result does not depend on the order), so no copy of the whole log is held. The stored op id is
  // the one ingest worked out from the same bytes.
  const std::uint64_t now_ms = clock_();
  const Bytes log = LogId::container(container).to_bytes();
  std::optional<MetaError> undecodable;
  VZ_TRY(db_->with([&](vz_store::Conn& conn) {
    return vz_store::ops_each(conn, log, [&](const Id32& op_id, std::span<const std::uint8_t> row) {
      auto env = OpEnvelope::from_bytes(row);
      if (!env) {
        undecodable = std::move(env).error();
        return false;
      }
      if (!state_.authorises_file_op(container, env->author, env->seq, Stamp{env->hlc, env->author})) return true;
      std::optional<FileOp> op = decode_file_op(keyring_, container, *env);
      if (op) fold.apply(ContainerOp{op_id, env->author, env->seq, env->hlc, std::move(*op)}, now_ms);
      return true;
    });
  }));
  if (undecodable) return vz::unexpected(std::move(*undecodable));
  return fold;
}

}  // namespace vz_meta
