// The start and the stop of a session's node: the one place where the daemon meets the node's
// lifecycle.
#include "vz_daemon/session.hpp"

namespace vz_daemon {

asio::awaitable<vz_sync::SyncResult<std::shared_ptr<vz_sync::Node>>> start_node(vz_sync::Node::Parts parts) {
  co_return vz_sync::Node::build(std::move(parts));
}

asio::awaitable<void> stop_node(vz_sync::Node& node) {
  if (!node.raise_shutdown_flag()) co_return;
  node.wake().notify_waiters();
  node.peer_book().clear_sessions();
  co_await node.transport()->close();
}

}  // namespace vz_daemon
