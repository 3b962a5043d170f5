// The two ends of a removable store's life: creating it on a volume (with an optional recovery
// identity) and taking it out of the zarn; and in between, after each maintenance tick, the
// decision whether it may be unplugged.
//
// The recovery passphrase never reaches a log line or an error text; the recovery secrets wipe
// themselves when dropped, on every path.
#include <sys/stat.h>

#include "vz_crypto/keystore.hpp"
#include "vz_crypto/util.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/scrub.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

}  // namespace

SyncResult<Id16> Node::store_create(const fs::path& volume, const std::string& name, std::optional<Id16> location,
                                    std::optional<std::string_view> recovery_passphrase) {
  Id32 zarn_id{};
  bool admin = false;
  std::uint32_t epoch = 0;
  std::optional<vz_crypto::Key> key;
  {
    auto meta = lock_meta();
    zarn_id = meta->zarn_id();
    admin = meta->state().is_admin(device_id());
    epoch = meta->state().zarn_epoch;
    if (const vz_crypto::Key* k = meta->keyring().zarn_key(epoch)) key = k->clone();
  }
  if (!admin) return vz::unexpected(SyncError::not_allowed("only an admin device can create a store"));
  if (!key) return vz::unexpected(SyncError::not_allowed("no zarn key"));
  struct stat st {};
  if (::stat(volume.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return vz::unexpected(SyncError::not_found(volume.string() + " is not a directory"));
  }
  const fs::path folder = vz_store::store_dir(volume, zarn_id);
  if (struct stat header {}; ::lstat((folder / "store.json").c_str(), &header) == 0) {
    return vz::unexpected(SyncError::invalid("this volume already holds a store for this zarn"));
  }
  std::optional<vz_crypto::RecoverySecrets> secrets;
  std::optional<vz_crypto::SealedBlob> sealed_secrets;
  if (recovery_passphrase) {
    secrets = vz_crypto::RecoverySecrets::generate();
    VZ_TRY_ASSIGN(vz_crypto::SealedBlob blob, secrets->seal(*recovery_passphrase, config_.recovery_argon2));
    sealed_secrets = std::move(blob);
  }

  vz_store::StoreHeader header;
  header.zarn_id = zarn_id;
  header.store_id = vz_crypto::random<16>();
  header.created_ms = now_ms();
  header.db_key_epoch = epoch;
  VZ_TRY(vz_store::write_header(folder, header));
  VZ_TRY(vz_store::open_db(folder, key->span(), true));
  const Id16 id = header.store_id;

  VZ_TRY(write([&](vz_meta::Meta& m) -> SyncResult<void> {
    VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddStore{id, name}}));
    if (location) {
      vz_meta::ZarnOp::UpdateStore update;
      update.id = id;
      update.location = std::optional<Id16>(*location);
      VZ_TRY(m.author_zarn(vz_meta::ZarnOp{update}));
    }
    if (secrets) {
      const vz_meta::Identity recovery = vz_meta::Identity::from_recovery(*secrets);
      VZ_TRY_ASSIGN(auto sealed_key, m.seal_zarn_key_for(recovery.kx_pk()));
      vz_store::RecoveryFile file;
      file.device_id = recovery.device_id;
      file.keystore = std::move(*sealed_secrets);
      file.zarn_key_epoch = sealed_key.first;
      file.sealed_zarn_key = std::move(sealed_key.second);
      VZ_TRY(vz_store::write_recovery(folder, file));
      vz_meta::ZarnOp::AddDevice add;
      add.info = recovery.info(name + " (recovery)", "recovery", vz_meta::DeviceKind{vz_meta::DeviceKind::Recovery{id}});
      add.role = vz_meta::Role::Admin;
      VZ_TRY(m.author_zarn(vz_meta::ZarnOp{add}));
    }
    return {};
  }));
  secrets.reset();
  log_activity("created store " + name);
  return store_attach(folder);
}

void Node::finish_removable_sync() {
  for (const std::shared_ptr<StoreCtx>& store : local_stores()) {
    if (!store->removable()) continue;
    const Id16& id = store->store_id();
    const std::vector<Id16> carried = read([&](const vz_meta::Meta& m) {
      std::vector<Id16> out;
      for (const vz_meta::ContainerInfo* c : m.state().live_containers()) {
        if (m.state().settings(id, c->id).mode == vz_meta::Mode::Pinned && m.slot(c->id) != nullptr) {
          out.push_back(c->id);
        }
      }
      return out;
    });
    const bool complete = status_.with([&](const std::map<StoreContainer, StoreStatus>& m) {
      for (const Id16& c : carried) {
        const auto it = m.find(StoreContainer{id, c});
        if (it == m.end() || !it->second.complete || !it->second.history_complete) return false;
      }
      return true;
    });
    if (!complete) {
      set_flag(store_key(id), false);
      continue;
    }
    // A scrub running or due comes first: the store is safe once its copies are known intact.
    if (flag(scrub_running_key(id))) continue;
    if (scrub_due(*this, *store, true) && !flag(scrub_paused_key(id))) {
      set_flag(scrub_running_key(id), true);
      start_scrub(shared_from_this(), store, true);
      continue;
    }
    if (set_flag(store_key(id), true)) emit(Event{Event::StoreSafeToRemove{id}});
  }
}

SyncResult<void> Node::store_remove(const Id16& store_id) {
  const std::optional<Id32> recovery = read([&](const vz_meta::Meta& m) -> std::optional<Id32> {
    const vz_meta::DeviceState* d = m.state().recovery_device(store_id);
    return d != nullptr ? std::optional<Id32>(d->info.id) : std::nullopt;
  });
  // The store's database stays open past the detach: the removal is written into the store too,
  // or the store would not know it was removed and a recovery from it would still be let in.
  std::shared_ptr<StoreCtx> store = local_store(store_id);
  if (store && !store->removable()) store.reset();
  if (store) detach(store_id, true);
  VZ_TRY(write([&](vz_meta::Meta& m) -> SyncResult<void> {
    if (recovery) VZ_TRY(m.remove_device(*recovery));
    VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::RemoveStore{store_id}}));
    return {};
  }));
  if (store) {
    vz::ignore_error(read([&](const vz_meta::Meta& m) { return m.export_ops_to(*store->db()); }),
                     "a device attaching the store learns of the removal from its own ops");
    store.reset();
  }
  // Only a store that is gone loses its states; a removal without effect (a built-in store, an
  // author who is not an admin) keeps them.
  if (read([&](const vz_meta::Meta& m) { return m.state().store(store_id) == nullptr; })) {
    replicas_.with([&](std::map<StoreContainer, vz_meta::SignedReplicaState>& m) {
      std::erase_if(m, [&](const auto& entry) { return entry.first.first == store_id; });
    });
  }
  emit(Event{Event::StateChanged{}});
  return {};
}

}  // namespace vz_sync
