#pragma once
// The maintenance tick: key maintenance, automatic commits, removable stores (vanished ones
// detached, new ones found and attached, ops copied in), scrubs, retention, repair and fetching of
// missing chunks, garbage collection, cache eviction, replica publishing, the safe-to-remove check
// of removable stores and warnings, one pass at a time.
//
// The retention pass decides, for one local store and one container, which versions the store
// keeps (as live heads or as history), keeps its retained rows and the reference counts of their
// chunks up to date, records the store's standing in the node's status map and lists the chunks
// the store still lacks. What it keeps follows the store's mode for the container:
//   Pinned  every live head and the history its policy asks for; missing content is fetched
//   Online  a cache: what it holds while in use or not yet safe to drop; only repairs are fetched
//   None    nothing, once enough copies exist elsewhere (until then it is draining)
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz_sync/error.hpp"
#include "vz_sync/fetch.hpp"

namespace vz_sync {

class Node;
class StoreCtx;

// Most passes of retention and fetching in one tick.
inline constexpr int kMaxPasses = 6;
// Most extra files a status record lists.
inline constexpr std::size_t kMaxExtraFiles = 10'000;

// One tick. Holds the node's maintenance lock for its whole run (released also when the tick is
// aborted), returns at once when the node is shutting down, logs and reports its own failures.
asio::awaitable<void> maintain(std::shared_ptr<Node> node);

// The loaded containers the tick visits for `store`: those it is pinned or online for, and those
// it still holds versions or a status record of.
std::vector<Id16> containers_of(Node& node, StoreCtx& store);

// One retention pass of `store` for `container`: the chunks the store lacks, by priority (1 live
// heads it wants, ordered by file size; 2 history it wants, newest first; 3 damaged chunks of
// other versions it keeps). Empty for a container unknown or not loaded, and while the store is
// short of space. Errors: Store (rows already changed stay changed).
SyncResult<std::vector<Missing>> retention_pass(Node& node, const std::shared_ptr<StoreCtx>& store,
                                                const Id16& container);

}  // namespace vz_sync
