#pragma once
// The maintenance tick: key maintenance, automatic commits, removable stores, scrubbing,
// retention, repair and fetching of missing chunks, garbage collection, cache eviction, replica
// publishing and warnings, one pass at a time.
#include <memory>

#include <asio/awaitable.hpp>

namespace vz_sync {

class Node;

// One tick. Holds the node's maintenance lock for its whole run (released also when the tick is
// aborted), returns at once when the node is shutting down, logs and reports its own failures.
asio::awaitable<void> maintain(std::shared_ptr<Node> node);

}  // namespace vz_sync
