// Rebuilding a device from a removable store made with a recovery passphrase. The store holds the
// zarn's op log, the recovery identity's secrets sealed under the passphrase and the zarn key
// sealed to that identity, which is an admin of the zarn: acting as it, the new device is added
// and granted what the recovery identity can read; then the engine is opened as the new device.
//
// The recovery secrets and the passphrase-opened plaintext are wiped on every path (they live in
// wiping buffers); the passphrase never reaches an error text.
#include <sys/stat.h>

#include "vz_crypto/keystore.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync::removable {
namespace {

namespace fs = std::filesystem;

bool has_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The store folder at `path`: the path itself when it holds store.json, else the first store on
// the volume that holds recovery.json.
std::optional<fs::path> recovery_folder(const fs::path& path) {
  if (has_file(path / "store.json")) return path;
  for (const fs::path& folder : vz_store::find_on_volume(path)) {
    if (has_file(folder / "recovery.json")) return folder;
  }
  return std::nullopt;
}

}  // namespace

SyncResult<vz_meta::Meta> recover_from_store(const fs::path& path, std::string_view passphrase,
                                             std::shared_ptr<vz_store::Db> db, vz_meta::Clock clock,
                                             vz_meta::Identity identity, const std::string& device_name,
                                             const std::string& platform, bool remove_lost) {
  const std::optional<fs::path> folder = recovery_folder(path);
  if (!folder) return vz::unexpected(SyncError::not_found("no recovery store at " + path.string()));
  VZ_TRY_ASSIGN(const vz_store::StoreHeader header, vz_store::read_header(*folder));
  VZ_TRY_ASSIGN(std::optional<vz_store::RecoveryFile> file, vz_store::read_recovery(*folder));
  if (!file) return vz::unexpected(SyncError::invalid("this store was created without recovery"));

  std::shared_ptr<vz_store::Db> store_db;
  {
    VZ_TRY_ASSIGN(vz_crypto::RecoverySecrets secrets, vz_crypto::RecoverySecrets::open(file->keystore, passphrase));
    vz_meta::Identity recovery = vz_meta::Identity::from_recovery(secrets);
    if (recovery.device_id != file->device_id) {
      return vz::unexpected(SyncError::invalid("recovery keystore does not match its device id"));
    }
    VZ_TRY_ASSIGN(vz_crypto::Key zarn_key, vz_meta::Meta::open_sealed_zarn_key(header.zarn_id, recovery.kx_secret,
                                                                              file->zarn_key_epoch,
                                                                              file->sealed_zarn_key));
    VZ_TRY_ASSIGN(store_db, vz_store::open_db(*folder, zarn_key.span(), false));
    VZ_TRY_ASSIGN(const std::vector<vz_store::Bytes> rows, store_db->ops_of_log(vz_meta::LogId::zarn().to_bytes()));
    const vz_store::Bytes* genesis = nullptr;
    for (const vz_store::Bytes& row : rows) {
      auto env = vz_meta::OpEnvelope::from_bytes(row);
      if (env && std::holds_alternative<vz_meta::OpBody::Plain>(env->body.value) && env->id() == header.zarn_id) {
        genesis = &row;
        break;
      }
    }
    if (genesis == nullptr) return vz::unexpected(SyncError::invalid("the store does not hold the zarn's first op"));

    const Id32 recovery_id = recovery.device_id;
    VZ_TRY_ASSIGN(vz_meta::Meta as_recovery, vz_meta::Meta::join(db, clock, std::move(recovery), header.zarn_id,
                                                                 *genesis, file->zarn_key_epoch, std::move(zarn_key)));
    VZ_TRY(as_recovery.import_ops_from(*store_db));
    if (!as_recovery.state().is_admin(recovery_id)) {
      return vz::unexpected(SyncError::not_allowed("this recovery store has been removed from the zarn"));
    }
    as_recovery.set_mirror(store_db);
    vz_meta::ZarnOp::AddDevice add;
    add.info = identity.info(device_name, platform, vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}});
    add.role = vz_meta::Role::Admin;
    VZ_TRY(as_recovery.author_zarn(vz_meta::ZarnOp{add}));
    std::vector<Id16> grantable;
    for (const auto& [id, info] : as_recovery.state().containers) {
      if (as_recovery.state().has_grant(id, recovery_id) && as_recovery.current_container_key(id)) {
        grantable.push_back(id);
      }
    }
    for (const Id16& c : grantable) VZ_TRY(as_recovery.grant_as(nullptr, c, identity.device_id));
  }

  const Id32 new_id = identity.device_id;
  VZ_TRY_ASSIGN(vz_meta::Meta meta, vz_meta::Meta::open(db, std::move(clock), std::move(identity)));
  if (!meta.state().is_admin(new_id)) {
    return vz::unexpected(SyncError::not_allowed("the new device could not be added"));
  }
  if (remove_lost) {
    std::vector<Id32> lost;
    for (const auto& [id, device] : meta.state().devices) {
      if (device.active() && device.physical() && id != new_id) lost.push_back(id);
    }
    for (const Id32& id : lost) VZ_TRY(meta.remove_device(id));
  }
  VZ_TRY(meta.export_ops_to(*store_db));
  return meta;
}

}  // namespace vz_sync::removable
