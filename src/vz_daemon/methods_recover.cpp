// "recover": a device without a keystore becomes an admin of a zarn with no other device taking
// part, from a removable store made with a recovery passphrase. The store's recovery identity
// rebuilds the zarn into a new meta.db and adds this device to it; only then is the keystore
// written and the session started, with the store attached.
//
// The whole method runs under the lifecycle lock, so no "init", "unlock" or other "recover" can
// start a session over the meta.db being filled, and the keystore check is made under it. When the
// rebuild fails, the database is closed and meta.db with its -wal and -shm files is deleted: a
// later attempt starts from nothing. The passphrases and the new device secrets never reach a log
// line or an error text, and are wiped when the method ends, whatever the outcome.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"
#include "vz_sync/removable.hpp"

namespace vz_daemon::methods {
namespace {

// Deletes meta.db of the data directory and the journal files SQLite keeps beside it; a file that
// cannot be deleted is left.
void delete_meta_db(const Daemon& d) {
  for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"}) {
    (void)::unlink((d.config().data_dir / name).c_str());
  }
}

// The reply: the zarn, its live containers' names in id order, and whether lost devices went.
Json recovered_json(const vz_meta::Meta& meta, bool remove_lost) {
  Json names = Json::array();
  for (const vz_meta::ContainerInfo* c : meta.state().live_containers()) names.push_back(c->options.name);
  return Json{
      {"zarn_id", vz::to_hex(meta.zarn_id())}, {"containers", std::move(names)}, {"devices_removed", remove_lost}};
}

}  // namespace

asio::awaitable<RpcResult<Json>> recover(Daemon& d, const Json& params) {
  VZ_CO_TRY_ASSIGN(const std::string store_path, str_param(params, "store_path"));
  VZ_CO_TRY_ASSIGN(const SecretText recovery_passphrase, secret_param(params, "recovery_passphrase"));
  VZ_CO_TRY_ASSIGN(const std::string name, str_param(params, "device_name"));
  VZ_CO_TRY_ASSIGN(const SecretText passphrase, secret_param(params, "passphrase"));
  const bool remove_lost = opt_bool(params, "remove_lost").value_or(false);

  auto held = co_await d.lifecycle().lock();
  if (!held) co_return vz::unexpected(RpcFail::internal("the request was cancelled"));
  if (has_keystore(d)) co_return vz::unexpected(RpcFail::state("this device already has a keystore"));
  if (auto ec = create_data_dir(d.config().data_dir)) co_return vz::unexpected(RpcFail(ec));

  const vz_crypto::DeviceSecrets secrets = vz_crypto::DeviceSecrets::generate();
  const vz_meta::Identity identity = vz_meta::Identity::from_device(secrets);
  VZ_CO_TRY_ASSIGN(std::shared_ptr<vz_store::Db> db, d.open_db(secrets.storage_secret));

  // The rebuild opens the recovery secrets (a costly stretching of the passphrase) and writes both
  // databases: it runs on the blocking pool, and the database goes with it, so that a failed
  // rebuild leaves nobody holding it open.
  const std::weak_ptr<vz_store::Db> held_db = db;
  auto rebuild = [&, db = std::move(db)]() mutable {
    return vz_sync::removable::recover_from_store(store_path, recovery_passphrase.view(), std::move(db),
                                                  vz_meta::Clock::system(), identity.clone(), name,
                                                  d.config().node.platform, remove_lost);
  };
  auto meta = co_await vz::run_blocking(d.blocking(), std::move(rebuild));
  if (!meta) {
    if (held_db.expired()) delete_meta_db(d);
    co_return vz::unexpected(RpcFail(meta.error()));
  }
  Json reply = recovered_json(*meta, remove_lost);

  auto write = [&] {
    return vz_crypto::Keystore::write(d.keystore_path(), passphrase.view(), d.config().keystore_argon2, secrets);
  };
  auto written = co_await vz::run_blocking(d.blocking(), write);
  if (!written) co_return vz::unexpected(RpcFail(written.error()));
  VZ_CO_TRY(co_await open_session(d, std::move(*meta), secrets));

  // The store rejoins the session like any removable store (reading the volume, so on the
  // blocking pool); the recovery stands without it.
  if (auto node = co_await d.node()) {
    auto attach = [&] { return (*node)->store_attach(store_path); };
    (void)co_await vz::run_blocking(d.blocking(), attach);
  }
  co_return reply;
}

}  // namespace vz_daemon::methods
