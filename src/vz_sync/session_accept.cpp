#include "vz_sync/session_accept.hpp"

#include "vz/rt/task.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/pairing.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {
namespace {

bool is_active_member(Node& node, const vz_net::DeviceId& device) {
  return node.read([&](const vz_meta::Meta& m) { return m.state().active_device(device) != nullptr; });
}

// A sync stream: a session with an active member; anyone else's stream is dropped unanswered.
asio::awaitable<void> serve_sync(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream) {
  if (!is_active_member(*node, remote)) co_return;
  co_await run_session(std::move(node), remote, std::move(stream), false);
}

}  // namespace

asio::awaitable<void> serve_incoming(std::shared_ptr<Node> node, vz_net::Incoming incoming) {
  switch (incoming.proto) {
    case vz_net::Proto::Pair:
      co_await serve_join(std::move(node), incoming.remote, std::move(incoming.stream));
      co_return;
    case vz_net::Proto::Sync:
      co_await serve_sync(std::move(node), incoming.remote, std::move(incoming.stream));
      co_return;
    case vz_net::Proto::Chunk:
      // Chunk serving comes with the local store list; until then the stream ends unanswered.
      co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Node> node) {
  for (;;) {
    std::optional<vz_net::Incoming> incoming = co_await node->transport()->accept();
    if (!incoming) co_return;
    if (node->shutting_down()) co_return;  // the stream ends with `incoming`
    auto task = vz::spawn(node->executor(), "peer connection", serve_incoming(node, std::move(*incoming)));
    (void)task;  // untracked: it ends with its stream
  }
}

}  // namespace vz_sync
