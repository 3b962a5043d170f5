#include "vz_sync/retention.hpp"

#include "vz_sync/node.hpp"

namespace vz_sync {

asio::awaitable<void> maintain(std::shared_ptr<Node> node) {
  auto held = co_await node->maintenance_lock().lock();
  if (!held) co_return;  // aborted while waiting for the previous tick
  if (node->shutting_down()) co_return;
  // The tick's passes come with the retention, removable-store and replica code.
}

}  // namespace vz_sync
