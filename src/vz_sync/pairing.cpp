// Both ends of a pairing stream: the inviting device's join server and the joining device's
// request.
#include "vz_sync/pairing.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "vz/hex.hpp"
#include "vz/log.hpp"
#include "vz/rt/task.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/meta.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_net::PairMsg;

constexpr std::string_view kDeviceMismatch = "device id does not match the connection";
constexpr std::string_view kNoInvite = "no invite is open";
constexpr std::string_view kExpired = "the invite has expired";
constexpr std::string_view kWrongProof = "the invite proof is wrong";
constexpr std::string_view kNotApproved = "the request was not approved";

// The third wrong proof since an invite was made closes it.
constexpr std::uint32_t kMaxProofFailures = 3;

const std::shared_ptr<spdlog::logger>& pairing_log() {
  static const std::shared_ptr<spdlog::logger> l = vz::logger("vz_sync::pairing");
  return l;
}

// The refusal of a join by the open invite, or none when the invite admits it. Runs under
// "pairing"; closes the invite when it has expired or took its last wrong proof.
std::optional<std::string_view> check_invite(PairingState& p, const Id32& zarn_id, const Id32& self,
                                             const vz_net::PairJoin& join, std::uint64_t now_ms) {
  if (!p.invite) return kNoInvite;
  if (p.invite->expires_ms < now_ms) {
    p.invite.reset();
    return kExpired;
  }
  const Id32 expected = vz_net::join_proof(p.invite->secret.span(), zarn_id, self, join.info.id, join.info.kx_pk);
  if (vz_net::join_proof_matches(expected, join.proof)) return std::nullopt;
  if (++p.failures >= kMaxProofFailures) p.invite.reset();
  return kWrongProof;
}

// Admits the joining device: adds it, grants it the chosen containers, places its built-in store,
// and seals the zarn key to it. Stops at the first failure; what was authored before stays.
SyncResult<vz_net::PairWelcome> approved_join(vz_meta::Meta& m, const vz_meta::DeviceInfo& info,
                                              const ApprovalAnswer& answer) {
  const vz_meta::Role role = answer.role.value_or(vz_meta::Role::Member);
  VZ_TRY(m.author_zarn_as(nullptr, vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{info, role}}));
  if (m.state().active_device(info.id) == nullptr) {
    return vz::unexpected(SyncError::not_allowed("the device could not be added"));
  }
  for (const Id16& container : answer.containers) VZ_TRY(m.grant_as(nullptr, container, info.id));
  if (answer.location) {
    vz_meta::ZarnOp::UpdateStore update;
    update.id = vz_meta::builtin_store_id(info.id);
    update.location = std::optional<Id16>(*answer.location);
    VZ_TRY(m.author_zarn_as(nullptr, vz_meta::ZarnOp{std::move(update)}));
  }
  VZ_TRY_ASSIGN(auto sealed, m.seal_zarn_key_for(info.kx_pk));
  auto genesis = m.zarn_ops().find(m.zarn_id());
  if (genesis == m.zarn_ops().end()) return vz::unexpected(SyncError(vz_meta::MetaError::not_found("genesis")));
  return vz_net::PairWelcome{sealed.first, std::move(sealed.second), genesis->second.to_bytes()};
}

// Answers with a refusal; the stream ends when the caller drops it, after the answer is delivered.
// Messages and texts are named before they are awaited on: g++ 12 mishandles temporaries with
// destructors inside a co_await expression.
asio::awaitable<void> refuse(vz_net::Stream& stream, const Id32& device, const std::string& reason) {
  pairing_log()->debug("join of device {} refused: {}", vz::to_hex(device), reason);
  const PairMsg msg{vz_net::PairReject{reason}};
  auto sent = co_await stream.send(msg);
  vz::ignore_error(std::move(sent), "a joiner that went away needs no refusal");
}

// Takes a pending join off the list when its server stops waiting, also when the server's task is
// aborted during the wait.
struct PendingHold {
  Node& node;
  std::uint64_t id;
  ~PendingHold() {
    node.pairing().with([&](PairingState& p) { p.pending.erase(id); });
  }
};

// Waits for the user's answer to pending join `id`, then takes the join off the list.
asio::awaitable<std::optional<ApprovalAnswer>> await_answer(Node& node, std::uint64_t id,
                                                            vz::UnboundedReceiver<ApprovalAnswer>& rx) {
  std::optional<ApprovalAnswer> answer;
  {
    PendingHold hold{node, id};
    auto got = co_await vz::with_timeout(std::chrono::milliseconds(node.config().invite_ttl_ms), rx.recv());
    if (got && got->has_value()) answer = std::move(**got);
  }
  co_return answer;
}

// The joining device's reading of a welcome.
SyncResult<JoinOutcome> read_welcome(const vz_net::Ticket& ticket, const vz_meta::Identity& identity,
                                     vz_net::PairWelcome& welcome, std::string code) {
  VZ_TRY_ASSIGN(vz_meta::OpEnvelope genesis, vz_meta::OpEnvelope::from_bytes(welcome.genesis));
  if (genesis.id() != ticket.zarn_id) {
    return vz::unexpected(SyncError::join_denied("the inviter sent a genesis op for another zarn"));
  }
  VZ_TRY_ASSIGN(vz_crypto::Key key, vz_meta::Meta::open_sealed_zarn_key(ticket.zarn_id, identity.kx_secret,
                                                                         welcome.epoch, welcome.sealed_key));
  return JoinOutcome{std::move(welcome.genesis), std::move(code), ticket.zarn_id, ticket.inviter, std::move(key),
                     welcome.epoch};
}

}  // namespace

asio::awaitable<void> serve_join(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream,
                                 std::chrono::steady_clock::duration first_frame_limit) {
  auto first = co_await vz::with_timeout(first_frame_limit, stream.recv<PairMsg>());
  // Silence, garbage or another message: dropped without an answer.
  if (!first || !first->has_value()) co_return;
  auto* join = std::get_if<vz_net::PairJoin>(&(**first).value);
  if (join == nullptr) co_return;

  const Id32 zarn_id = node->read([](const vz_meta::Meta& m) { return m.zarn_id(); });
  // The connection's handshake proved `remote`; the description must name that key.
  if (join->info.id != remote) {
    const std::string reason(kDeviceMismatch);
    co_await refuse(stream, remote, reason);
    co_return;
  }
  const std::uint64_t now = node->now_ms();
  const auto refusal = node->pairing().with(
      [&](PairingState& p) { return check_invite(p, zarn_id, node->device_id(), *join, now); });
  if (refusal) {
    const std::string reason(*refusal);
    co_await refuse(stream, remote, reason);
    co_return;
  }

  std::string code = vz_net::verification_code(node->device_id(), join->info.id, join->info.kx_pk);
  auto channel = vz::unbounded_channel<ApprovalAnswer>();
  vz::UnboundedReceiver<ApprovalAnswer> rx = std::move(channel.second);
  const std::uint64_t id = node->pairing().with([&](PairingState& p) {
    const std::uint64_t id = ++p.next_id;
    p.pending.emplace(id, PendingJoin{join->info, std::move(code), std::move(channel.first)});
    return id;
  });
  pairing_log()->debug("join of device {} waits for approval {}", vz::to_hex(remote), id);
  node->emit(Event::ApprovalRequested{id});

  std::optional<ApprovalAnswer> answer = co_await await_answer(*node, id, rx);
  if (!answer || !answer->approve) {
    const std::string reason(kNotApproved);
    co_await refuse(stream, remote, reason);
    co_return;
  }
  auto welcome = node->write([&](vz_meta::Meta& m) { return approved_join(m, join->info, *answer); });
  if (!welcome) {
    const std::string reason = welcome.error().to_string();
    co_await refuse(stream, remote, reason);
    co_return;
  }
  // An invite admits one completed join.
  node->pairing().with([](PairingState& p) { p.invite.reset(); });
  node->log_activity(fmt::format("device {} joined", join->info.name));
  pairing_log()->info("device {} joined", vz::to_hex(remote));
  // The device is in the zarn whether or not the welcome arrives.
  const PairMsg msg{std::move(*welcome)};
  auto sent = co_await stream.send(msg);
  vz::ignore_error(std::move(sent), "the device was added; a lost welcome changes nothing here");
  auto finished = co_await stream.finish();
  vz::ignore_error(std::move(finished), "the device was added; a lost welcome changes nothing here");
  node->emit(Event::StateChanged{});
}

asio::awaitable<SyncResult<JoinOutcome>> request_join(std::shared_ptr<vz_net::Transport> transport,
                                                      const vz_net::Ticket& ticket,
                                                      const vz_meta::Identity& identity, std::string name,
                                                      std::string platform, std::chrono::steady_clock::duration wait) {
  for (const std::string& hint : ticket.hints) transport->add_address_hint(ticket.inviter, hint);
  vz_meta::DeviceInfo info =
      identity.info(std::move(name), std::move(platform), vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}});
  const Id32 proof = vz_net::join_proof(ticket.secret.span(), ticket.zarn_id, ticket.inviter, info.id, info.kx_pk);
  std::string code = vz_net::verification_code(ticket.inviter, info.id, info.kx_pk);

  auto stream = co_await transport->open(ticket.inviter, vz_net::Proto::Pair);
  if (!stream) co_return vz::unexpected(SyncError(std::move(stream).error()));
  const PairMsg request{vz_net::PairJoin{std::move(info), proof}};
  VZ_CO_TRY(co_await stream->send(request));

  auto reply = co_await vz::with_timeout(wait, stream->recv<PairMsg>());
  if (!reply) {
    if (reply.error().kind() == vz::RtError::Kind::TimedOut) {
      co_return vz::unexpected(SyncError::join_denied("timed out waiting for approval"));
    }
    co_return vz::unexpected(SyncError(vz_net::NetError::closed()));  // the caller was cancelled
  }
  if (!reply->has_value()) co_return vz::unexpected(SyncError(std::move(*reply).error()));
  PairMsg& msg = **reply;
  if (auto* welcome = std::get_if<vz_net::PairWelcome>(&msg.value)) {
    co_return read_welcome(ticket, identity, *welcome, std::move(code));
  }
  if (auto* reject = std::get_if<vz_net::PairReject>(&msg.value)) {
    co_return vz::unexpected(SyncError::join_denied(std::move(reject->reason)));
  }
  co_return vz::unexpected(SyncError::join_denied("unexpected reply"));
}

}  // namespace vz_sync
