// "init", "unlock", "lock", "shutdown" and "change_passphrase": creating, opening, closing and
// stopping this device's session. "init" and "unlock" hold the lifecycle lock from their state
// check to the end of the session start, so two of them never start two nodes over one meta.db.
// Passphrase stretching runs on the blocking pool; device secrets and passphrases are wiped when
// the method ends, whatever the outcome.
#include <sys/stat.h>

#include "vz/rt/task.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::methods {

using vz_crypto::DeviceSecrets;
using vz_crypto::Keystore;

// True as soon as something exists at the keystore path, whatever its content. A stat that fails,
// for whatever reason, reads as "no keystore". The answer holds only for that moment, which is why
// "init" asks under the lifecycle lock and "join" asks a second time once it has the lock.
bool has_keystore(const Daemon& d) {
  struct stat st {};
  return ::stat(d.keystore_path().c_str(), &st) == 0;
}

// Last step shared by "init" and "unlock"; the caller holds the lifecycle lock. The transport is
// bound first because it needs the database inside `meta`, which is then moved into the session.
// The storage secret is cloned since `secrets` stays with the caller.
asio::awaitable<RpcResult<void>> open_session(Daemon& d, vz_meta::Meta meta, const DeviceSecrets& secrets) {
  auto transport = co_await d.bind_transport(*meta.db(), secrets);
  if (!transport) co_return vz::unexpected(std::move(transport).error());
  co_return co_await d.start_session(std::move(meta), std::move(*transport), secrets.storage_secret.clone());
}

asio::awaitable<RpcResult<Json>> init(Daemon& d, const Json& params) {
  VZ_CO_TRY_ASSIGN(const std::string name, str_param(params, "device_name"));
  VZ_CO_TRY_ASSIGN(const SecretText passphrase, secret_param(params, "passphrase"));
  auto held = co_await d.lifecycle().lock();
  if (!held) co_return vz::unexpected(RpcFail::internal("the request was cancelled"));
  // Checked under the lock: of two overlapping "init" requests, the second waits, then finds the
  // keystore of the first and is refused.
  if (has_keystore(d)) co_return vz::unexpected(RpcFail::state("this device already has a keystore; unlock it instead"));
  if (auto ec = create_data_dir(d.config().data_dir)) co_return vz::unexpected(RpcFail(ec));
  // Captures by reference are fine here: the passphrase lives in the coroutine frame, which stays
  // suspended until the blocking call has returned.
  auto create = [&] { return Keystore::create(d.keystore_path(), passphrase.view(), d.config().keystore_argon2); };
  auto secrets = co_await vz::run_blocking(d.blocking(), create);
  if (!secrets) co_return vz::unexpected(RpcFail(secrets.error()));
  // The keystore is on disk from here on. If this step or Meta::create fails, another "init" is
  // refused, and "unlock" is what reports the missing zarn.
  VZ_CO_TRY_ASSIGN(auto db, d.open_db(secrets->storage_secret));
  auto meta = vz_meta::Meta::create(std::move(db), vz_meta::Clock::system(), vz_meta::Identity::from_device(*secrets),
                                    name, d.config().node.platform);
  if (!meta) co_return vz::unexpected(RpcFail(meta.error()));
  VZ_CO_TRY(co_await open_session(d, std::move(*meta), *secrets));
  co_return co_await d.status();
}

asio::awaitable<RpcResult<Json>> unlock(Daemon& d, const Json& params) {
  VZ_CO_TRY_ASSIGN(const SecretText passphrase, secret_param(params, "passphrase"));
  auto held = co_await d.lifecycle().lock();
  if (!held) co_return vz::unexpected(RpcFail::internal("the request was cancelled"));
  // With a session already open this is a plain status request: the passphrase must be present but
  // is not compared with the keystore.
  if (co_await d.unlocked()) co_return co_await d.status();
  if (!Keystore::exists(d.keystore_path()))
    co_return vz::unexpected(RpcFail::state("this device has no keystore yet: run `vz init` or `vz join`"));
  auto open = [&] { return Keystore::unlock(d.keystore_path(), passphrase.view()); };
  auto secrets = co_await vz::run_blocking(d.blocking(), open);
  if (!secrets) co_return vz::unexpected(RpcFail(secrets.error()));
  VZ_CO_TRY_ASSIGN(auto db, d.open_db(secrets->storage_secret));
  // Asked before `db` is moved into Meta::open. It catches a keystore whose "init" stopped before
  // the zarn was created.
  auto has_zarn = vz_meta::Meta::has_zarn(*db);
  if (!has_zarn) co_return vz::unexpected(RpcFail(has_zarn.error()));
  if (!*has_zarn)
    co_return vz::unexpected(
        RpcFail::state("the keystore exists but no zarn was created; remove the data directory and start again"));
  auto meta = vz_meta::Meta::open(std::move(db), vz_meta::Clock::system(), vz_meta::Identity::from_device(*secrets));
  if (!meta) co_return vz::unexpected(RpcFail(meta.error()));
  VZ_CO_TRY(co_await open_session(d, std::move(*meta), *secrets));
  co_return co_await d.status();
}

// The status is read after the session was closed, so the reply shows the resulting state.
asio::awaitable<RpcResult<Json>> lock(Daemon& d) {
  co_await d.lock();
  co_return co_await d.status();
}

RpcResult<Json> shutdown(Daemon& d) {
  d.stop();
  return Json{{"stopping", true}};
}

// Works on the keystore file alone and never looks at the session, so it runs the same whether the
// device is locked or unlocked. A failure of the keystore call, such as a wrong old passphrase,
// becomes the reply's error.
asio::awaitable<RpcResult<Json>> change_passphrase(Daemon& d, const Json& params) {
  VZ_CO_TRY_ASSIGN(const SecretText old_passphrase, secret_param(params, "old"));
  VZ_CO_TRY_ASSIGN(const SecretText new_passphrase, secret_param(params, "new"));
  auto change = [&] {
    return Keystore::change_passphrase(d.keystore_path(), old_passphrase.view(), new_passphrase.view(),
                                       d.config().keystore_argon2);
  };
  auto changed = co_await vz::run_blocking(d.blocking(), change);
  if (!changed) co_return vz::unexpected(RpcFail(changed.error()));
  co_return Json{{"changed", true}};
}

}  // namespace vz_daemon::methods
