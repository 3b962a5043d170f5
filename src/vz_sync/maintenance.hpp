#pragma once
// The maintenance loop: one of the node's long-running tasks. It decides when a maintenance tick
// runs: one maintenance interval after the previous tick when nothing happens, and one settle
// delay after a wake-up, so that a burst of writes or of arrivals from peers is handled by one
// tick. No tick runs before the loop's first wait; ticks run one after another, never
// overlapping. The loop ends when it sees the shutdown flag, or when its task is aborted.
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace vz_sync {

class Node;

// One maintenance tick.
using MaintenanceTick = std::function<asio::awaitable<void>(std::shared_ptr<Node>)>;

// Runs until the node's shutdown flag is seen. `tick` is `maintain` in the node; tests count ticks
// with a tick of their own.
asio::awaitable<void> maintenance_loop(std::shared_ptr<Node> node, MaintenanceTick tick);

}  // namespace vz_sync
