// Administration: creating containers, granting and revoking, removing devices, and rotating the
// zarn key and container keys.
//
// Every change is a zarn-log operation authored as this device; authoring ingests it at once, so
// when a call here returns the zarn fold has decided whether it applies and the refresh has learnt
// every key it carries. Two calls check the outcome themselves (creating a container, removing a
// device), because the caller must learn of a refusal.
//
// A rotation moves an epoch forward by one:
//   sealed        one (device id, sealed key) pair per recipient, ascending by device id; each sealed
//                 key is HPKE of the 32-byte key: encapsulated key (32) || ciphertext (32) || tag (16),
//                 80 bytes, under the info bytes of its kind and epoch (see meta_refresh.cpp)
//   wrapped_prev  the previous epoch's preferred key under the new key: nonce (24) || ciphertext (32)
//                 || tag (16), 72 bytes, associated data wrap_aad(zarn id, container or none, new epoch)
// The new key is in the key ring and its table before the operation is authored, so content sealed
// right after the rotation already uses it.
#include <algorithm>

#include "vz_crypto/contexts.hpp"
#include "vz_crypto/util.hpp"
#include "vz_meta/meta.hpp"

namespace vz_meta {
namespace {

vz_crypto::Key new_key() { return vz_crypto::Key(vz_crypto::random<vz_crypto::kKeyBytes>()); }

// Seals `key` to each device, in the order given (ascending ids), under `info`.
vz::Result<SealedKeys, MetaError> seal_to_each(const ZarnState& state, const std::vector<Id32>& devices,
                                               std::span<const std::uint8_t> info, const vz_crypto::Key& key) {
  SealedKeys sealed;
  sealed.reserve(devices.size());
  for (const Id32& id : devices) {
    const auto it = state.devices.find(id);
    if (it == state.devices.end()) return vz::unexpected(MetaError::not_found("device"));
    VZ_TRY_ASSIGN(Bytes bytes, vz_crypto::hpke_seal(it->second.info.kx_pk, info, key.span()));
    sealed.emplace_back(id, std::move(bytes));
  }
  return sealed;
}

}  // namespace

vz_store::StoreResult<void> Meta::save_keyring() {
  const KeyRing& ring = keyring_;
  return db_->tx([&ring](vz_store::Conn& conn) { return ring.save(conn); });
}

vz::Result<std::pair<Id16, OpEnvelope>, MetaError> Meta::create_container(std::string name) {
  const Id16 id = vz_crypto::random<16>();
  keyring_.add_container(id, 0, new_key(), true);
  VZ_TRY(save_keyring());
  VZ_TRY_ASSIGN(OpEnvelope env, author_zarn_as(nullptr, ZarnOp{ZarnOp::CreateContainer{id, std::move(name)}}));
  if (state_.container(id) != nullptr) return std::pair<Id16, OpEnvelope>{id, std::move(env)};
  // The fold refused it (the author is no admin): the key of a container that does not exist goes.
  keyring_.forget_container(id);
  VZ_TRY(save_keyring());
  return vz::unexpected(MetaError::not_allowed("only an admin can create a container"));
}

vz::Result<OpEnvelope, MetaError> Meta::grant_as(const Identity* as, const Id16& container, const Id32& device) {
  const ContainerInfo* info = state_.container(container);
  if (info == nullptr) return vz::unexpected(MetaError::no_key("container"));
  const std::uint32_t epoch = info->epoch;
  const vz_crypto::Key* key = keyring_.container_key(container, epoch);
  if (key == nullptr) return vz::unexpected(MetaError::no_key("container"));
  const DeviceState* grantee = state_.active_device(device);
  if (grantee == nullptr) return vz::unexpected(MetaError::not_found("device"));
  VZ_TRY_ASSIGN(Bytes sealed, vz_crypto::hpke_seal(grantee->info.kx_pk,
                                                   vz_crypto::container_key_info(zarn_id_, container, epoch),
                                                   key->span()));
  // Whether the grant applies is the fold's decision: the author must hold the container itself.
  return author_zarn_as(as, ZarnOp{ZarnOp::Grant{container, device, epoch, std::move(sealed)}});
}

vz::Result<void, MetaError> Meta::revoke_grant(const Id16& container, const Id32& device) {
  VZ_TRY(author_zarn_as(nullptr, ZarnOp{ZarnOp::RevokeGrant{container, device}}));
  // Without a grant this device cannot rotate; a holder's maintenance does it later.
  if (state_.has_grant(container, device_id())) VZ_TRY(rotate_container_key(container));
  return {};
}

vz::Result<void, MetaError> Meta::remove_device(const Id32& device) {
  if (!state_.is_admin(device_id())) return vz::unexpected(MetaError::not_allowed("only an admin can remove a device"));

  std::vector<Id16> granted;
  for (const auto& [key, grant] : state_.grants) {
    if (key.second == device && grant.open()) granted.push_back(key.first);
  }
  VZ_TRY_ASSIGN(FinalSeqs final_seqs, final_seqs_of(device));
  VZ_TRY(author_zarn_as(nullptr, ZarnOp{ZarnOp::RemoveDevice{device, std::move(final_seqs)}}));
  if (state_.active_device(device) != nullptr) {
    return vz::unexpected(MetaError::not_allowed("the removal was not accepted"));
  }

  // A failure below leaves the removal in force; the rotation predicates make maintenance finish.
  VZ_TRY(rotate_zarn_key());
  for (const Id16& container : granted) {
    if (state_.has_grant(container, device_id())) VZ_TRY(rotate_container_key(container));
  }
  return {};
}

vz_store::StoreResult<FinalSeqs> Meta::final_seqs_of(const Id32& device) const {
  VZ_TRY_ASSIGN(const Summary logs, summary());
  FinalSeqs out;
  for (const auto& [log, seqs] : logs) {
    const auto it = std::find_if(seqs.begin(), seqs.end(), [&](const auto& p) { return p.first == device; });
    if (it != seqs.end()) out.emplace_back(log, it->second);
  }
  return out;
}

vz::Result<OpEnvelope, MetaError> Meta::rotate_zarn_key() {
  const std::uint32_t epoch = state_.zarn_epoch;
  const vz_crypto::Key* prev = keyring_.zarn_key(epoch);
  if (prev == nullptr) return vz::unexpected(MetaError::no_key("zarn"));
  const std::uint32_t next = epoch + 1;
  vz_crypto::Key key = new_key();

  // Every active device, admins and members of every kind, this one included.
  std::vector<Id32> recipients;
  for (const auto& [id, d] : state_.devices) {
    if (d.active()) recipients.push_back(id);
  }
  VZ_TRY_ASSIGN(SealedKeys sealed, seal_to_each(state_, recipients, vz_crypto::zarn_key_info(zarn_id_, next), key));
  Bytes wrapped = vz_crypto::aead_seal_random(key, keyring::wrap_aad(zarn_id_, std::nullopt, next), prev->span());

  keyring::insert(keyring_.zarn_keys[next], std::move(key), true);
  VZ_TRY(save_keyring());
  return author_plain(PlainOp{PlainOp::RotateZarnKey{next, std::move(sealed), std::move(wrapped)}});
}

vz::Result<OpEnvelope, MetaError> Meta::rotate_container_key(const Id16& container) {
  const ContainerInfo* info = state_.container(container);
  if (info == nullptr) return vz::unexpected(MetaError::no_key("container"));
  const std::uint32_t epoch = info->epoch;
  const vz_crypto::Key* prev = keyring_.container_key(container, epoch);
  if (prev == nullptr) return vz::unexpected(MetaError::no_key("container"));
  const std::uint32_t next = epoch + 1;
  vz_crypto::Key key = new_key();

  // A revoked or removed device holds no open grant, so it gets no entry.
  VZ_TRY_ASSIGN(SealedKeys sealed, seal_to_each(state_, state_.grant_holders(container),
                                                vz_crypto::container_key_info(zarn_id_, container, next), key));
  Bytes wrapped = vz_crypto::aead_seal_random(key, keyring::wrap_aad(zarn_id_, container, next), prev->span());

  keyring_.add_container(container, next, std::move(key), true);
  VZ_TRY(save_keyring());
  return author_zarn_as(nullptr,
                        ZarnOp{ZarnOp::RotateContainerKey{container, next, std::move(sealed), std::move(wrapped)}});
}

vz::Result<std::pair<std::uint32_t, Bytes>, MetaError> Meta::seal_zarn_key_for(const Id32& kx_pk) const {
  const std::uint32_t epoch = state_.zarn_epoch;
  const vz_crypto::Key* key = keyring_.zarn_key(epoch);
  if (key == nullptr) return vz::unexpected(MetaError::no_key("zarn"));
  VZ_TRY_ASSIGN(Bytes sealed, vz_crypto::hpke_seal(kx_pk, vz_crypto::zarn_key_info(zarn_id_, epoch), key->span()));
  return std::pair<std::uint32_t, Bytes>{epoch, std::move(sealed)};
}

vz::Result<vz_crypto::Key, MetaError> Meta::open_sealed_zarn_key(const Id32& zarn_id,
                                                                 const vz_crypto::KxSecret& kx_secret,
                                                                 std::uint32_t epoch,
                                                                 std::span<const std::uint8_t> sealed) {
  VZ_TRY_ASSIGN(const vz::SecretBytes plain,
                vz_crypto::hpke_open(kx_secret, vz_crypto::zarn_key_info(zarn_id, epoch), sealed));
  if (plain.size() != vz_crypto::kKeyBytes) return vz::unexpected(MetaError::malformed("zarn key"));
  return vz_crypto::Key(plain.span().first<vz_crypto::kKeyBytes>());
}

std::optional<std::pair<std::uint32_t, vz_crypto::Key>> Meta::current_zarn_key() const {
  const std::uint32_t epoch = state_.zarn_epoch;
  const vz_crypto::Key* key = keyring_.zarn_key(epoch);
  if (key == nullptr) return std::nullopt;
  return std::pair<std::uint32_t, vz_crypto::Key>{epoch, key->clone()};
}

std::optional<std::pair<std::uint32_t, vz_crypto::Key>> Meta::current_container_key(const Id16& container) const {
  const ContainerInfo* info = state_.container(container);
  if (info == nullptr) return std::nullopt;
  const vz_crypto::Key* key = keyring_.container_key(container, info->epoch);
  if (key == nullptr) return std::nullopt;
  return std::pair<std::uint32_t, vz_crypto::Key>{info->epoch, key->clone()};
}

std::optional<Stamp> Meta::latest_applied(const std::function<bool(const ZarnItem&)>& wanted) const {
  std::optional<Stamp> latest;
  for (const Id32& id : state_.applied) {
    const ZarnItem* item = zarn_item(id);
    const auto env = zarn_ops_.find(id);
    if (item == nullptr || env == zarn_ops_.end() || !wanted(*item)) continue;
    const Stamp stamp{env->second.hlc, env->second.author};
    if (!latest || stamp > *latest) latest = stamp;
  }
  return latest;
}

bool Meta::zarn_needs_rotation() const {
  if (!state_.is_admin(device_id())) return false;
  const std::optional<Stamp> latest = latest_applied([](const ZarnItem& item) {
    const auto* plain = std::get_if<ZarnItem::Plain>(&item.value);
    return plain != nullptr && plain->op.get_if<PlainOp::RotateZarnKey>() != nullptr;
  });
  for (const auto& [id, d] : state_.devices) {
    if (d.removed && (!latest || d.removed->at > *latest)) return true;
  }
  return false;
}

std::vector<Id16> Meta::containers_needing_rotation() const {
  std::vector<Id16> out;
  for (const auto& [container, info] : state_.containers) {
    if (!state_.has_grant(container, device_id())) continue;
    if (keyring_.container_key(container, info.epoch) == nullptr) continue;
    const Id16 c = container;
    const std::optional<Stamp> latest = latest_applied([&c](const ZarnItem& item) {
      const auto* op = std::get_if<ZarnItem::Op>(&item.value);
      if (op == nullptr) return false;
      const auto* rot = op->op.get_if<ZarnOp::RotateContainerKey>();
      return rot != nullptr && rot->container == c;
    });
    // An interval ends by a revocation or by its device's removal: either calls for a new key, once.
    bool ended_since = false;
    for (auto it = state_.grants.lower_bound(GrantKey{container, Id32{}});
         it != state_.grants.end() && it->first.first == container && !ended_since; ++it) {
      for (const GrantInterval& interval : it->second.intervals) {
        if (interval.end && (!latest || *interval.end > *latest)) ended_since = true;
      }
    }
    if (ended_since) out.push_back(container);
  }
  return out;
}

}  // namespace vz_meta
