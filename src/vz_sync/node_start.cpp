// A node's start and its shutdown.
#include <utility>

#include "vz/log.hpp"
#include "vz/platform/memory.hpp"
#include "vz_sync/maintenance.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/node_transport.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/session_accept.hpp"
#include "vz_sync/session_dial.hpp"

namespace vz_sync {

SyncResult<std::shared_ptr<Node>> Node::start(Parts parts) {
  VZ_TRY_ASSIGN(std::shared_ptr<Node> node, build(std::move(parts)));
  // A started node serves, fetches and writes chunks on several threads at once.
  vz::keep_chunk_buffers();
  node->remember_listen_port();
  node->spawn_tasks();
  return node;
}

void Node::remember_listen_port() {
  auto recorded = record_port(*primary_->db(), transport_->address_hints());
  // Not fatal: the device is still reached through the hints peers hold, only not after a restart.
  if (!recorded) {
    vz::logger("vz_sync::node")->warn("could not record the listening port: {}", recorded.error().to_string());
  }
}

void Node::spawn_tasks() {
  std::vector<vz::TaskHandle<void>> handles;
  handles.push_back(vz::spawn(executor_, "peer accept loop", accept_loop(shared_from_this())));
  handles.push_back(vz::spawn(executor_, "peer manager", peer_manager(shared_from_this())));
  handles.push_back(vz::spawn(executor_, "maintenance loop", maintenance_loop(shared_from_this(), maintain)));
  tasks_.with([&](std::vector<vz::TaskHandle<void>>& tasks) {
    for (auto& h : handles) tasks.push_back(std::move(h));
  });
}

std::vector<std::string> Node::running_tasks() {
  return tasks_.with([](std::vector<vz::TaskHandle<void>>& tasks) {
    std::vector<std::string> names;
    for (const auto& t : tasks) {
      if (!t.is_finished()) names.push_back(t.name());
    }
    return names;
  });
}

asio::awaitable<void> Node::shutdown() {
  if (shutdown_started_.exchange(true)) co_return;
  raise_shutdown_flag();
  wake_.notify_waiters();
  peer_book_.clear_sessions();
  // Joins waiting for an answer get none: each ends with a refusal at its next step.
  pairing_.with([](PairingState& p) { p.pending.clear(); });
  std::vector<vz::TaskHandle<void>> tasks =
      tasks_.with([](std::vector<vz::TaskHandle<void>>& t) { return std::exchange(t, {}); });
  for (const auto& t : tasks) t.abort();
  // Each ends at its next wait; afterwards none of them holds the node.
  for (auto& t : tasks) vz::ignore_error(co_await t.join(), "aborted by the shutdown");
  co_await transport_->close();
}

}  // namespace vz_sync
