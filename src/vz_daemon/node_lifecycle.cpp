// The start and the stop of a session's node: the one place where the daemon meets the node's
// lifecycle.
#include "vz_daemon/session.hpp"

namespace vz_daemon {

asio::awaitable<vz_sync::SyncResult<std::shared_ptr<vz_sync::Node>>> start_node(vz_sync::Node::Parts parts) {
  co_return vz_sync::Node::start(std::move(parts));
}

asio::awaitable<void> stop_node(vz_sync::Node& node) { co_await node.shutdown(); }

}  // namespace vz_daemon
