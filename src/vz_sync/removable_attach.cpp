// Attaching, ejecting and detaching removable stores, the refresh of a store's recovery file, and
// the removable-store step of the maintenance tick (vanished stores, the scan of search folders
// and volumes, op copies).
//
// A volume is outside input: the store folder is found with vz_store::removable::locate, which
// refuses folders (and chunk folders) that resolve outside the place they were found in.
#include <chrono>

#include "vz/hex.hpp"
#include "vz/log.hpp"
#include "vz/platform/volumes.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
namespace rm = vz_store;

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> l = vz::logger("vz_sync::removable");
  return l;
}

// The path's components without empty and "." ones.
std::vector<fs::path> components(const fs::path& p) {
  // Works on the text of the path alone: symlinks are not followed and ".." is kept, so two
  // spellings that meet only through a link count as different.
  std::vector<fs::path> out;
  for (const fs::path& part : p) {
    // Path iteration yields a final empty element for a trailing separator, so "/media/usb/./x/"
    // and "/media/usb/x" both come out as "/", "media", "usb", "x".
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Opens store.db under the key of `epoch`, or, when that fails, under the key of a later zarn
// epoch, newest first: a re-key whose header rewrite was cut short left the database under a
// newer key than store.json names. The epoch it opened under, with the database.
struct Opened {
  std::shared_ptr<vz_store::Db> db;
  // May be later than the epoch that was asked for; store_attach compares the two to learn whether
  // store.json has to catch up.
  std::uint32_t epoch = 0;
};
vz_store::StoreResult<Opened> open_store_db(const fs::path& folder, const vz_meta::KeyRing& ring, std::uint32_t epoch,
                                            const vz_crypto::Key& key) {
  auto first = rm::open_db(folder, key.span(), false);
  if (first) return Opened{*first, epoch};
  // With keys 0 to 3 held and `epoch` 1, the keys are tried in the order 1, 3, 2. The loop ends at
  // the first epoch not above the named one, so older keys are not tried.
  for (auto it = ring.zarn_keys.rbegin(); it != ring.zarn_keys.rend() && it->first > epoch; ++it) {
    const vz_crypto::Key* later = ring.zarn_key(it->first);
    if (later == nullptr) continue;
    if (auto db = rm::open_db(folder, later->span(), false)) return Opened{*db, it->first};
  }
  // The error reported is the one from the key store.json names; failures under the later keys are
  // dropped.
  return vz::unexpected(std::move(first).error());
}

// A function-local static, empty until set_rekey_hook fills it, which is why rekey tests it before
// calling.
std::function<void()>& rekey_hook() {
  static std::function<void()> hook;
  return hook;
}

// store.db under the key of a newer epoch, then store.json naming that epoch. A crash between
// the two is mended by the next attach, which tries the later keys.
vz_store::StoreResult<void> rekey(vz_store::Db& db, const fs::path& folder, rm::StoreHeader& header,
                                  std::uint32_t epoch, const vz_crypto::Key& key) {
  // The database must go first. Were store.json to name epoch 2 while store.db was still under 1,
  // open_store_db would try 2 and later keys only, and the store would not open.
  VZ_TRY(rm::rekey_db(db, key.span()));
  if (rekey_hook()) rekey_hook()();
  // `header` is the caller's object, so after success it holds the new epoch too.
  header.db_key_epoch = epoch;
  return rm::write_header(folder, header);
}

}  // namespace

namespace removable {

void set_rekey_hook(std::function<void()> hook) { rekey_hook() = std::move(hook); }

std::vector<fs::path> platform_volumes() { return vz::volume_entries(vz::volume_roots()); }

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool scan_due(std::optional<std::uint64_t> last_ms, std::uint64_t now_ms) {
  if (!last_ms || *last_ms == 0) return true;
  // With a last scan at 10000, a scan is not due at 14999 and is due at 15000. A clock set back
  // behind the last scan counts as 0 elapsed instead of wrapping around to a huge unsigned
  // difference.
  return (now_ms > *last_ms ? now_ms - *last_ms : 0) >= kScanIntervalMs;
}

}  // namespace removable

// Names the flag that finish_removable_sync raises once the store may be unplugged; attach and
// detach both clear it.
std::string Node::store_key(const Id16& store_id) { return "store:" + vz::to_hex(store_id) + ":safe"; }

// Accepts a volume or the store folder itself. The steps run in order: find and check the header,
// open store.db and bring it to the current key, take in its ops, check the registration, and only
// then publish the StoreCtx in `attached_`. A failure before that leaves the store unattached,
// though imported ops and a finished re-key remain.
SyncResult<Id16> Node::store_attach(const fs::path& path) {
  const Id32 zarn_id = read([](const vz_meta::Meta& m) { return m.zarn_id(); });
  const std::optional<fs::path> folder = rm::locate(path, zarn_id);
  if (!folder) return vz::unexpected(SyncError::not_found("no store for this zarn at " + path.string()));
  VZ_TRY_ASSIGN(rm::StoreHeader header, rm::read_header(*folder));
  if (header.zarn_id != zarn_id) return vz::unexpected(SyncError::invalid("that store belongs to another zarn"));
  const Id16 id = header.store_id;
  // Attaching a store that is already attached succeeds without opening its database a second
  // time.
  if (attached_.lock()->contains(id)) return id;

  std::shared_ptr<vz_store::Db> db;
  {
    auto meta = lock_meta();
    const vz_crypto::Key* key = meta->keyring().zarn_key(header.db_key_epoch);
    if (key == nullptr) {
      return vz::unexpected(SyncError::not_allowed("this device does not hold the key this store was last written with"));
    }
    VZ_TRY_ASSIGN(Opened opened, open_store_db(*folder, meta->keyring(), header.db_key_epoch, *key));
    db = std::move(opened.db);
    // An earlier re-key stopped before its header write. If store.json says 0 and the database
    // opened under 1, the header is set to 1 here, and with 1 as the current epoch the re-key
    // below is skipped.
    if (opened.epoch != header.db_key_epoch) {
      header.db_key_epoch = opened.epoch;
      VZ_TRY(rm::write_header(*folder, header));
    }
    if (auto current = meta->current_zarn_key(); current && current->first > header.db_key_epoch) {
      VZ_TRY(rekey(*db, *folder, header, current->first, current->second));
    }
  }
  // The import comes before the registration check because the store's own ops may carry its
  // registration, or its removal, that this device has not seen yet.
  VZ_TRY_ASSIGN(const std::uint64_t taken, write([&](vz_meta::Meta& m) { return m.import_ops_from(*db); }));
  const bool registered = read([&](const vz_meta::Meta& m) {
    const vz_meta::StoreInfo* info = m.state().store(id);
    // A store that is some device's built-in one does not count as a removable store to attach.
    return info != nullptr && info->builtin_device() == nullptr;
  });
  if (!registered) {
    return vz::unexpected(SyncError::not_allowed("this store is not registered in the zarn, or has been removed"));
  }
  VZ_TRY(refresh_recovery_file(*folder));
  VZ_TRY_ASSIGN(std::shared_ptr<StoreCtx> ctx, StoreCtx::create(id, true, db, *folder));
  attached_.lock()->insert_or_assign(id, std::move(ctx));
  // A freshly attached store is not yet known to be complete, so it starts as not safe to remove
  // until finish_removable_sync decides.
  set_flag(store_key(id), false);
  const std::string name = read([&](const vz_meta::Meta& m) { return m.state().store_name(id); });
  log_activity("store " + name + " attached (" + std::to_string(taken) + " new ops from it)");
  emit(Event{Event::StoreAttached{id}});
  if (taken > 0) emit(Event{Event::StateChanged{}});
  wake_.notify_one();
  return id;
}

SyncResult<void> Node::store_eject(const Id16& store_id) {
  // The lookup can also return a store that is not removable; that one is refused just like an
  // unknown id.
  const std::shared_ptr<StoreCtx> store = local_store(store_id);
  if (!store || !store->removable()) return vz::unexpected(SyncError::not_found("store is not attached"));
  // If the ops cannot be written the eject fails here and the store stays attached.
  VZ_TRY(read([&](const vz_meta::Meta& m) { return m.export_ops_to(*store->db()); }));
  detach(store_id, true);
  return {};
}

// Takes the store out of use, then turns each of its status records into a final signed replica
// state with `attached` false. An eject builds that state afresh and also writes it into the
// store; a vanished store has only the last known state to go by.
void Node::detach(const Id16& store_id, bool ejected) {
  std::shared_ptr<StoreCtx> store;
  {
    auto attached = attached_.lock();
    const auto it = attached->find(store_id);
    if (it == attached->end()) return;
    store = std::move(it->second);
    // Erasing under the lock lets just one of several concurrent callers go on; the others find
    // nothing and return.
    attached->erase(it);
  }
  store->mark_detached();
  std::vector<StoreContainer> keys;
  status_.with([&](const std::map<StoreContainer, StoreStatus>& m) {
    for (const auto& [key, record] : m) {
      if (key.first == store_id) keys.push_back(key);
    }
  });
  // The keys were gathered first, and each record is now looked up again under the lock, since it
  // may have gone in between.
  for (const StoreContainer& key : keys) {
    std::optional<StoreStatus> record = status_.with([&](std::map<StoreContainer, StoreStatus>& m) {
      const auto it = m.find(key);
      if (it == m.end()) return std::optional<StoreStatus>();
      std::optional<StoreStatus> out(std::move(it->second));
      m.erase(it);
      return out;
    });
    if (!record) continue;
    std::optional<vz_meta::ReplicaState> state;
    vz_meta::Hlc hlc;
    {
      auto meta = lock_meta();
      auto issued = meta->issue_hlc();
      if (!issued) continue;
      hlc = *issued;
      if (ejected) {
        auto built = build_state(*meta, *store, key.second, *record, hlc);
        if (built) state = std::move(*built);
      } else {
        auto states = replica_states();
        // Without a previous replica state there is nothing to announce for this container, and it
        // is skipped below.
        if (const auto it = states.find(key); it != states.end()) state = it->second.state;
      }
    }
    if (!state) continue;
    state->hlc = hlc;
    state->host = device_id();
    state->attached = false;
    // Signing comes after the time, host and attached fields are set, as the signature has to
    // cover their final values.
    vz_meta::SignedReplicaState signed_state = vz_meta::SignedReplicaState::sign(std::move(*state), identity_.seed);
    if (ejected) {
      vz::ignore_error(keep_replica_in_store(*store->db(), key.second, vz_meta::encode_to_vec(signed_state)),
                       "an ejected store only misses its final state");
    }
    // Peers are sent the state only if this node accepted it itself.
    if (accept_replica(signed_state)) {
      for (const Id32& peer : connected_peers()) send_to(peer, vz_net::SyncMsg{vz_net::SyncReplica{signed_state}});
    }
  }
  set_flag(store_key(store_id), false);
  const std::string name = read([&](const vz_meta::Meta& m) { return m.state().store_name(store_id); });
  log_activity("store " + name + (ejected ? " ejected" : " removed without ejecting"));
  emit(Event{Event::StoreDetached{store_id}});
}

// Seals the current zarn key anew for the store's recovery device, so the passphrase keeps leading
// to a usable key after a rotation. A store without a recovery file, or whose recovery device is
// no longer active, is left as it is and counts as success.
SyncResult<void> Node::refresh_recovery_file(const fs::path& folder) {
  VZ_TRY_ASSIGN(std::optional<rm::RecoveryFile> file, rm::read_recovery(folder));
  if (!file) return {};
  auto meta = lock_meta();
  const vz_meta::DeviceState* device = meta->state().active_device(file->device_id);
  if (device == nullptr) return {};
  const std::uint32_t epoch = meta->state().zarn_epoch;
  // Nothing to do when this device lacks the current key or the file already carries that epoch.
  if (meta->keyring().zarn_key(epoch) == nullptr || file->zarn_key_epoch == epoch) return {};
  VZ_TRY_ASSIGN(auto sealed, meta->seal_zarn_key_for(device->info.kx_pk));
  file->zarn_key_epoch = sealed.first;
  file->sealed_zarn_key = std::move(sealed.second);
  VZ_TRY(rm::write_recovery(folder, *file));
  return {};
}

SyncResult<void> Node::rekey_store_db(StoreCtx& store) {
  // The header is read from disk on each call, so the comparison uses the epoch store.json names
  // now.
  VZ_TRY_ASSIGN(rm::StoreHeader header, rm::read_header(store.root()));
  auto meta = lock_meta();
  const auto current = meta->current_zarn_key();
  if (!current || current->first <= header.db_key_epoch) return {};
  VZ_TRY(rekey(*store.db(), store.root(), header, current->first, current->second));
  return {};
}

// Detaching vanished stores and copying ops happen on each call; only the search for new stores is
// held to the scan interval.
void Node::scan_removable_stores() {
  // Stores whose folder went away are detached before anything else looks at them.
  std::vector<Id16> vanished;
  attached_.with([&](const std::map<Id16, std::shared_ptr<StoreCtx>>& m) {
    for (const auto& [id, store] : m) {
      std::error_code ec;
      (void)fs::symlink_status(store->root() / "store.json", ec);
      if (ec) vanished.push_back(id);
    }
  });
  for (const Id16& id : vanished) detach(id, false);

  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t now =
      wall.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  if (named_values_.set_if(removable::kScanFlag, [&](std::optional<std::uint64_t> last) -> std::optional<std::uint64_t> {
        if (!removable::scan_due(last, now)) return std::nullopt;
        // 0 would read as never scanned, so a clock at or before 1970 is stored as 1.
        return now == 0 ? 1 : now;
      })) {
    const Id32 zarn_id = read([](const vz_meta::Meta& m) { return m.zarn_id(); });
    std::vector<fs::path> candidates = config_.store_search_paths;
    if (config_.scan_volumes) {
      for (fs::path& v : removable::platform_volumes()) candidates.push_back(std::move(v));
    }
    for (const fs::path& candidate : candidates) {
      const std::optional<fs::path> folder = rm::locate(candidate, zarn_id);
      if (!folder) continue;
      const bool known = attached_.with([&](const std::map<Id16, std::shared_ptr<StoreCtx>>& m) {
        for (const auto& [id, store] : m) {
          // Comparing folders skips stores already attached without reading their headers again.
          if (removable::same_folder(store->root(), *folder)) return true;
        }
        return false;
      });
      if (known) continue;
      // One store that cannot be attached does not stop the scan; it is tried again at the next
      // due scan.
      if (auto attached = store_attach(*folder); !attached) {
        log()->debug("store at {} not attached: {}", folder->string(), attached.error().to_string());
      }
    }
  }

  for (const std::shared_ptr<StoreCtx>& store : local_stores()) {
    if (!store->removable()) continue;
    // A failed copy is only logged, and the re-key and recovery refresh are still attempted for
    // this store.
    if (auto copied = read([&](const vz_meta::Meta& m) { return m.export_ops_to(*store->db()); }); !copied) {
      log()->warn("could not copy ops to store: {}", copied.error().to_string());
    }
    // recovery.json follows the current zarn key; store.db must too, or a recovery would hold a
    // key that does not open the database.
    vz::ignore_error(rekey_store_db(*store), "the next tick or attach re-keys it");
    vz::ignore_error(refresh_recovery_file(store->root()), "the next tick refreshes it again");
  }
}

}  // namespace vz_sync
