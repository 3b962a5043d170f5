#pragma once
// Sync sessions with peer devices: one long-lived conversation per peer on one stream of the sync
// protocol, through which the two exchange heads, ask each other for missing operations, deliver
// them and gossip signed replica states.
//
// A session runs as two tasks: the one that called run_session reads and handles the peer's
// messages one at a time; its writer task sends what anyone queued for the peer (Node::send_to)
// in queue order. At most one session per peer is registered in the node's PeerBook; of two, the
// one opened by the device with the smaller id stays.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vz_meta/meta.hpp"
#include "vz_net/messages.hpp"
#include "vz_sync/error.hpp"

namespace vz_sync {

class Node;

// A peer whose clock is further than this ahead or behind is reported ("clock_skew").
inline constexpr std::int64_t kClockSkewThresholdMs = 120'000;
// A want is served from pages of this many operations; a full page means more may follow.
inline constexpr std::size_t kWantPageOps = 256;
// An ops message is closed before an envelope that would take it above this many envelope bytes;
// a larger envelope travels alone.
inline constexpr std::size_t kOpsMessageBytes = 4 << 20;

// Runs one session with `peer` (the id the transport proved) on `stream` until it ends; `dialed`
// is true when this device opened the stream. Both sides send their hello first; the session ends
// silently, with nothing registered, when the peer's first message does not come within the
// node's hello time limit, is not a hello of this protocol version and zarn, or the peer is not a
// member that was not removed, and also when the peer's registered session wins the duplicate
// rule. Once registered it reports the peer connected ("peer_changed", and "clock_skew" when the
// clocks differ too much), queues the heads the peer may see and every known replica state, and
// hands each message to `handle` until the stream fails, a message does not decode, the handler
// fails, the session is replaced or pruned, the node shuts down, its writer stops or too much waits
// to be sent (an activity line says so). A session that was still current when it ended is
// reported disconnected. Never fails; returns when the session is over.
asio::awaitable<void> run_session(std::shared_ptr<Node> node, vz_meta::Id32 peer, vz_net::Stream stream, bool dialed);

// What the node does with one message of `peer`'s session: heads are answered with wants for
// what is missing (the zarn log first), wants with the stored operations in ops messages (a
// container log only for a holder of an open grant), ops go to the metadata engine (a gap is
// answered with a want from the highest stored seq + 1, a fork is reported, and anything applied
// is announced to the other peers), replica states are kept when new and passed on. A database
// error while answering ends the session.
SyncResult<void> handle(Node& node, const vz_meta::Id32& peer, vz_net::SyncMsg msg);

// The peer's clock minus this device's, clamped to the signed 64-bit range.
std::int64_t clock_skew_ms(std::uint64_t peer_ms, std::uint64_t own_ms);

// Whether a new session with `peer` replaces the registered one: exactly when the new one was
// opened by whichever of the two devices has the smaller id (bytewise) and the registered one was
// not. Both devices come to the same answer for the same two sessions.
bool replaces_session(const vz_meta::Id32& self, const vz_meta::Id32& peer, bool new_dialed, bool old_dialed);

// The entries of `summary` that `peer` may see, in their order: the zarn log always; a container's
// log only while the peer is an active device holding an open grant on that container. A peer is
// never told about a log it may not read.
vz_meta::Summary summary_for(const vz_meta::ZarnState& state, const vz_meta::Id32& peer, const vz_meta::Summary& summary);

// The heads message announcing `summary`.
vz_net::SyncMsg heads_message(vz_meta::Summary summary);

}  // namespace vz_sync
