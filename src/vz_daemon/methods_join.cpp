// "join": this device, without a keystore yet, becomes a member of an existing zarn through the
// invite ticket an admin device made. The exchange with the inviter runs without the lifecycle
// lock, so every other request is served while the join waits for the inviter's user (up to the
// invite lifetime); the writing of the keystore and of the zarn's local state, and the session
// start, run under it, after checking again that no keystore appeared meanwhile.
//
// Nothing is written before the inviter welcomed this device. The ticket, the passphrase and the
// new device secrets never reach a log line or an error text; the secrets are wiped when the
// method ends, whatever the outcome.
#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_net/ticket.hpp"
#include "vz_sync/pairing.hpp"

namespace vz_daemon::methods {
namespace {

// The ticket's address hints as "peer_hints" keeps them: [[inviter id in hex, hint], ...].
std::string peer_hints_text(const vz_net::Ticket& ticket) {
  Json hints = Json::array();
  for (const std::string& hint : ticket.hints) hints.push_back(Json::array({vz::to_hex(ticket.inviter), hint}));
  return hints.dump();
}

// Empties the join-code slot while it still holds `code` (an overlapping join may have put its
// own there).
class JoinCode {
 public:
  JoinCode(Daemon& d, std::string code) : d_(d), code_(std::move(code)) { d_.set_join_code(code_); }
  JoinCode(const JoinCode&) = delete;
  JoinCode& operator=(const JoinCode&) = delete;
  ~JoinCode() { d_.clear_join_code(code_); }

 private:
  Daemon& d_;
  std::string code_;
};

// Steps after the welcome, under the lifecycle lock: keystore, meta.db, hints, zarn, session.
asio::awaitable<RpcResult<void>> settle(Daemon& d, const vz_net::Ticket& ticket, const vz_crypto::DeviceSecrets& secrets,
                                        const vz_meta::Identity& identity, const SecretText& passphrase,
                                        vz_sync::JoinOutcome outcome, std::shared_ptr<vz_net::P2pTransport> transport) {
  auto write = [&] {
    return vz_crypto::Keystore::write(d.keystore_path(), passphrase.view(), d.config().keystore_argon2, secrets);
  };
  auto written = co_await vz::run_blocking(d.blocking(), write);
  if (!written) co_return vz::unexpected(RpcFail(written.error()));
  VZ_CO_TRY_ASSIGN(auto db, d.open_db(secrets.storage_secret));
  const std::string hints = peer_hints_text(ticket);
  const auto* hint_bytes = reinterpret_cast<const std::uint8_t*>(hints.data());
  if (auto stored = db->local_set("peer_hints", std::span(hint_bytes, hints.size())); !stored)
    co_return vz::unexpected(RpcFail(stored.error()));
  auto meta = vz_meta::Meta::join(std::move(db), vz_meta::Clock::system(), identity.clone(), outcome.zarn_id, outcome.genesis,
                                  outcome.epoch, std::move(outcome.zarn_key));
  if (!meta) co_return vz::unexpected(RpcFail(meta.error()));
  co_return co_await d.start_session(std::move(*meta), std::move(transport), secrets.storage_secret.clone());
}

}  // namespace

asio::awaitable<RpcResult<Json>> join(Daemon& d, const Json& params) {
  VZ_CO_TRY_ASSIGN(const SecretText ticket_text, secret_param(params, "ticket"));
  VZ_CO_TRY_ASSIGN(std::string name, str_param(params, "device_name"));
  VZ_CO_TRY_ASSIGN(const SecretText passphrase, secret_param(params, "passphrase"));
  if (has_keystore(d)) co_return vz::unexpected(RpcFail::state("this device already has a keystore"));
  auto ticket = vz_net::Ticket::decode(ticket_text.view());
  if (!ticket) co_return vz::unexpected(RpcFail::invalid("that is not a valid ticket"));
  if (auto ec = create_data_dir(d.config().data_dir)) co_return vz::unexpected(RpcFail(ec));

  const vz_crypto::DeviceSecrets secrets = vz_crypto::DeviceSecrets::generate();
  const vz_meta::Identity identity = vz_meta::Identity::from_device(secrets);
  auto bound = co_await vz_net::P2pTransport::bind_port(d.executor(), secrets.seed, d.config().online, 0);
  if (!bound) co_return vz::unexpected(RpcFail::internal("cannot start networking: " + bound.error().to_string()));
  std::shared_ptr<vz_net::P2pTransport> transport = std::move(*bound);

  const std::string code = vz_net::verification_code(ticket->inviter, identity.device_id, identity.kx_pk());
  std::optional<vz_sync::SyncResult<vz_sync::JoinOutcome>> exchanged;
  {
    const JoinCode shown(d, code);
    d.broadcast(Json{{"event", "join_waiting"}, {"code", code}});
    exchanged = co_await vz_sync::request_join(transport, *ticket, identity, std::move(name), d.config().node.platform,
                                             std::chrono::milliseconds(d.config().node.invite_ttl_ms));
  }
  vz_sync::SyncResult<vz_sync::JoinOutcome>& outcome = *exchanged;
  if (!outcome) {
    co_await transport->close();
    co_return vz::unexpected(RpcFail(outcome.error()));
  }

  auto held = co_await d.lifecycle().lock();
  if (!held) {
    co_await transport->close();
    co_return vz::unexpected(RpcFail::internal("the request was cancelled"));
  }
  if (has_keystore(d)) {
    co_await transport->close();
    co_return vz::unexpected(RpcFail::state("this device already has a keystore"));
  }
  const vz_meta::Id32 zarn_id = outcome->zarn_id;
  VZ_CO_TRY(co_await settle(d, *ticket, secrets, identity, passphrase, std::move(*outcome), std::move(transport)));
  co_return Json{{"zarn_id", vz::to_hex(zarn_id)}, {"code", code}};
}

}  // namespace vz_daemon::methods
