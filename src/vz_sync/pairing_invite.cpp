// The inviting side's bookkeeping: opening and cancelling invites, listing approvals (pending
// joins and grant requests) and answering them.
#include <algorithm>
#include <utility>

#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/pairing.hpp"

namespace vz_sync {
namespace {

using Json = nlohmann::ordered_json;

// Visitor with one overload for each kind of approval. The keys come out in the order they are
// assigned here, and tests compare the whole text, so moving a line changes the output.
struct ApprovalJson {
  Json operator()(const Approval::Join& a) const {
    Json j;
    j["id"] = a.id;
    j["kind"] = "join";
    j["device"] = vz::to_hex(a.device);
    j["name"] = a.name;
    j["platform"] = a.platform;
    j["code"] = a.code;
    return j;
  }
  Json operator()(const Approval::Grant& a) const {
    Json j;
    j["id"] = a.id;
    j["kind"] = "grant";
    j["device"] = vz::to_hex(a.device);
    j["device_name"] = a.device_name;
    j["container"] = vz::to_hex(a.container);
    j["container_name"] = a.container_name;
    j["expired"] = a.expired;
    return j;
  }
};

// The grant request rows this device can act on: it holds a grant on the container and the
// container's current key.
std::vector<Approval> grant_rows(const vz_meta::Meta& m, std::uint64_t now_ms) {
  std::vector<Approval> rows;
  const vz_meta::ZarnState& st = m.state();
  for (const vz_meta::GrantRequest& r : st.requests) {
    // Both conditions are needed: without the grant or the current key this device cannot pass the
    // container on. Such a request stays in the state and can still be found by answer_approval.
    if (!st.has_grant(r.container, m.device_id()) || !m.current_container_key(r.container)) continue;
    // May be null when the state has no such container; the row then carries an empty name.
    const vz_meta::ContainerInfo* c = st.container(r.container);
    const std::uint64_t made_ms = r.hlc.ms();
    // The times are unsigned, so a request stamped ahead of this clock is given age 0. Made at
    // 1005 and read at 1000, a plain subtraction would wrap to nearly 2^64 and mark it expired.
    const std::uint64_t age_ms = made_ms > now_ms ? 0 : now_ms - made_ms;
    // Expiry is only a flag on the row: the request is still listed, and answer_approval does not
    // look at its age.
    rows.push_back(Approval{Approval::Grant{grant_request_id(r.container, r.device), r.device,
                                            st.device_name(r.device), r.container,
                                            c != nullptr ? c->options.name : std::string(),
                                            age_ms > kGrantRequestExpiryMs}});
  }
  return rows;
}

}  // namespace

// The visitor must return the same type for every alternative, so the id fields of both kinds have
// to keep one type.
std::uint64_t Approval::id() const {
  return std::visit([](const auto& a) { return a.id; }, value);
}

nlohmann::ordered_json Approval::serialize() const { return std::visit(ApprovalJson{}, value); }

// The id is computed from the request and stored nowhere, so listing and answering arrive at it
// separately. Two requests by one device for one container share an id.
std::uint64_t grant_request_id(const vz_meta::Id16& container, const vz_meta::Id32& device) {
  // 16 bytes of container followed by 32 of device. Both widths are fixed, so no separator is
  // needed to keep different pairs apart.
  std::array<std::uint8_t, 48> input{};
  std::copy(container.begin(), container.end(), input.begin());
  std::copy(device.begin(), device.end(), input.begin() + 16);
  const vz_crypto::Hash h = vz_crypto::blake3(input);
  std::uint64_t v = 0;
  // Reads the first eight bytes of the hash with the most significant byte first, so the id is the
  // same on every platform.
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
  // Keeps the top 52 bits and sets bit 52. A hash starting 01 e6 7c 8e 32 3e 7c 19 gives
  // 0x01e67c8e323e7 after the shift and 0x101e67c8e323e7 with the bit. Values below 2^53 fit a
  // double exactly, so JSON readers that use doubles do not round the id.
  return (v >> 12) | (std::uint64_t{1} << 52);
}

// The admin check comes first, so a refused call leaves an invite that is already open untouched.
// The pairing state is changed only once the ticket is complete.
SyncResult<NewInvite> Node::create_invite() {
  const auto zarn_id = read([&](const vz_meta::Meta& m) -> SyncResult<Id32> {
    if (!m.state().is_admin(m.device_id())) return vz::unexpected(SyncError::not_allowed("only an admin device can invite"));
    return m.zarn_id();
  });
  if (!zarn_id) return vz::unexpected(zarn_id.error());
  vz_net::InviteSecret secret(vz_crypto::random<vz_net::kInviteSecretBytes>());
  const std::uint64_t expires_ms = now_ms() + config_.invite_ttl_ms;
  NewInvite out;
  out.ticket.zarn_id = *zarn_id;
  out.ticket.inviter = device_id();
  // The ticket gets its own copy because the original is moved into the pairing state below.
  out.ticket.secret = secret.clone();
  out.ticket.hints = transport_->address_hints();
  out.expires_ms = expires_ms;
  pairing_.with([&](PairingState& p) {
    // Replacing an open invite wipes its secret: its ticket stops working.
    p.invite = Invite{std::move(secret), expires_ms};
    // Wrong proofs counted against the previous invite must not use up the attempts of the new
    // one.
    p.failures = 0;
  });
  return out;
}

// Joins already waiting for approval are not touched and can still be answered. With no invite
// open this does nothing.
void Node::cancel_invite() {
  pairing_.with([](PairingState& p) { p.invite.reset(); });
}

// Joins and grant requests are read one after the other from two separate states, so the list is
// not a single snapshot of both.
std::vector<Approval> Node::approvals() {
  std::vector<Approval> rows = pairing_.with([](PairingState& p) {
    std::vector<Approval> joins;
    for (const auto& [id, join] : p.pending) {
      joins.push_back(Approval{Approval::Join{id, join.info.id, join.info.name, join.info.platform, join.code}});
    }
    return joins;
  });
  // Read once, so all the rows are aged against the same instant.
  const std::uint64_t now = now_ms();
  std::vector<Approval> grants = read([&](const vz_meta::Meta& m) { return grant_rows(m, now); });
  rows.insert(rows.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  std::stable_sort(rows.begin(), rows.end(), [](const Approval& a, const Approval& b) { return a.id() < b.id(); });
  return rows;
}

// Looks among the pending joins first and then among the grant requests. For a join, success means
// only that the answer was handed over; whether the device gets in is decided later and reported
// to the joiner.
SyncResult<void> Node::answer_approval(std::uint64_t id, ApprovalAnswer answer) {
  // Taken out of the map before the answer is sent, so it is delivered at most once.
  std::optional<PendingJoin> join = pairing_.with([&](PairingState& p) -> std::optional<PendingJoin> {
    auto it = p.pending.find(id);
    if (it == p.pending.end()) return std::nullopt;
    PendingJoin taken = std::move(it->second);
    p.pending.erase(it);
    return taken;
  });
  if (join) {
    // A join server that has already gone drops the answer.
    join->answer.send(std::move(answer));
    return {};
  }
  // Returns a copy, because the request is used again in the write below, after this read has
  // ended.
  const auto request = read([&](const vz_meta::Meta& m) -> std::optional<vz_meta::GrantRequest> {
    for (const vz_meta::GrantRequest& r : m.state().requests) {
      if (grant_request_id(r.container, r.device) == id) return r;
    }
    return std::nullopt;
  });
  if (!request) return vz::unexpected(SyncError::not_found("approval"));
  // A refusal leaves the request pending in the zarn state.
  if (!answer.approve) return {};
  // Uses only the container and device of the copied request. An error from grant_as is returned
  // to the caller.
  return write([&](vz_meta::Meta& m) -> SyncResult<void> {
    VZ_TRY(m.grant_as(nullptr, request->container, request->device));
    return {};
  });
}

}  // namespace vz_sync
