#pragma once
// PairingState: the inviting side's pairing bookkeeping (the open invite and the joins waiting for
// the user's answer), kept by the node under its lock "pairing", which is never held together
// with the metadata lock. A new node has no invite and no pending joins.
//
// The invite admits joins while it is open: until it expires, is cancelled or replaced, takes its
// third wrong proof, or admits one completed join. Its secret is wiped when it closes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vz/rt/channel.hpp"
#include "vz_meta/device.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/types.hpp"
#include "vz_net/ticket.hpp"

namespace vz_sync {

// The open invite: its secret (from the system's random source) and when it stops admitting
// joins (wall-clock ms; a join at exactly this millisecond is still admitted).
struct Invite {
  vz_net::InviteSecret secret;
  std::uint64_t expires_ms = 0;
};

// The user's answer to a pending approval. A grant request uses only `approve`.
struct ApprovalAnswer {
  bool approve = false;
  // The joining device's role; Member when absent.
  std::optional<vz_meta::Role> role;
  // Containers granted to the joining device, in this order.
  std::vector<vz_meta::Id16> containers;
  // The location of the joining device's built-in store.
  std::optional<vz_meta::Id16> location;
};

// A join that passed its checks and waits for the user's answer. Dropping it (without sending)
// ends the waiting join server with a refusal.
struct PendingJoin {
  vz_meta::DeviceInfo info;
  // The six-digit verification code both devices show.
  std::string code;
  // Carries the answer to the waiting join server; it reads one value at most.
  vz::UnboundedSender<ApprovalAnswer> answer;
};

struct PairingState {
  std::optional<Invite> invite;
  // Wrong join proofs received since the invite was created; the third closes it.
  std::uint32_t failures = 0;
  // By approval id.
  std::map<std::uint64_t, PendingJoin> pending;
  // The last approval id given to a join (ids start at 1 and are never reused).
  std::uint64_t next_id = 0;
};

}  // namespace vz_sync
