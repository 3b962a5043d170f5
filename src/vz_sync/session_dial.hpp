#pragma once
// The peer manager: keeps this device connected to the other devices of its zarn. In rounds, one
// every `NodeConfig::dial_interval`, it marks every active physical member without a session, a
// dial in progress or a pending back-off as being dialled and gives each a dial task. A dial task
// opens a sync stream (at most `NodeConfig::dial_timeout`) and runs the session as the dialling
// side; a failed or slow open backs the device off: 1 dial interval after the first failure,
// twice the previous delay after each further one, never more than `NodeConfig::max_backoff`.
// Only a session that registers, whoever dialled, clears the back-off.
//
// Nothing is logged: a device that cannot be reached shows as "offline" among the peers.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz_sync/peer_book.hpp"

namespace vz_sync {

class Node;

// The back-off after one more failed dial at `now`, given the device's current entry.
Backoff next_backoff(const std::optional<Backoff>& previous, std::chrono::steady_clock::time_point now,
                     Duration dial_interval, Duration max_backoff);

// Of `candidates`, in their order, those to dial in a round at `now`: not in a session, not being
// dialled, no back-off whose next try lies after `now`. Each one returned is marked as being
// dialled, in the same hold of "peers" as its test.
std::vector<Id32> mark_for_dialing(PeerBook& book, const std::vector<Id32>& candidates,
                                   std::chrono::steady_clock::time_point now);

// The devices the manager considers: the zarn's active physical members other than this device,
// ascending by id.
std::vector<Id32> dial_candidates(Node& node);

// Runs dial rounds until the node's shutdown flag is seen at the start of a round, or the task is
// aborted.
asio::awaitable<void> peer_manager(std::shared_ptr<Node> node);

// One dial of `device`; the device must have been marked as being dialled. Clears the mark,
// backs the device off on failure, else runs the session as the dialling side until it ends.
asio::awaitable<void> dial_peer(std::shared_ptr<Node> node, Id32 device);

}  // namespace vz_sync
