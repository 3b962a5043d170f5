// The node's operations on its peer bookkeeping: the peer list, sending, announcing heads and
// pruning the sessions of former members.
#include "vz_sync/node.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {
namespace {

const char* state_text(bool connected, vz_net::PathKind path) {
  if (!connected) return "offline";
  return path == vz_net::PathKind::Relayed ? "connected relayed" : "connected direct";
}

template <class V>
std::optional<V> find_in(const std::map<Id32, V>& m, const Id32& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The metadata lock is taken first and the peer book entered inside it, the same nesting as in
// prune_sessions. The list covers active physical devices other than this one, so a session of a
// device outside that set does not appear.
std::vector<PeerInfo> Node::peers() {
  auto meta = lock_meta();
  return peer_book_.with([&](PeerBook::Book& book) {
    std::vector<PeerInfo> out;
    for (const vz_meta::DeviceState* d : meta->state().active_physical()) {
      const Id32& id = d->info.id;
      if (id == device_id()) continue;
      const bool connected = book.sessions.contains(id);
      PeerInfo p;
      p.device = id;
      p.name = d->info.name;
      // The transport is asked for a path only when a session exists; the None passed otherwise is
      // never looked at, since state_text answers "offline" first.
      p.state = state_text(connected, connected ? transport_->path(id) : vz_net::PathKind::None);
      p.last_seen_ms = find_in(book.last_seen, id);
      p.clock_skew_ms = find_in(book.skew, id);
      out.push_back(std::move(p));
    }
    return out;
  });
}

void Node::send_to(const Id32& device, vz_net::SyncMsg msg) { peer_book_.send(device, std::move(msg)); }

void Node::announce(std::optional<Id32> except) {
  std::vector<Id32> targets = connected_peers();
  if (except) std::erase(targets, *except);
  // With nobody left to tell, the metadata lock is not taken at all.
  if (targets.empty()) return;
  auto meta = lock_meta();
  for (const Id32& peer : targets) {
    // Read afresh for every peer: what it is told is what is stored at that moment.
    auto summary = meta->summary();
    // A summary that cannot be read costs only this peer its message; the loop goes on to the
    // next.
    if (!summary) continue;
    send_to(peer, heads_message(summary_for(meta->state(), peer, *summary)));
  }
}

void Node::prune_sessions() {
  std::vector<Id32> former;
  {
    auto meta = lock_meta();
    const vz_meta::ZarnState& state = meta->state();
    peer_book_.with([&](PeerBook::Book& book) {
      for (const auto& [device, session] : book.sessions) {
        auto it = state.devices.find(device);
        // A device missing from the state counts as former just like one that is present but
        // inactive.
        if (it == state.devices.end() || !it->second.active()) former.push_back(device);
      }
    });
  }
  // Removal waits until the walk over book.sessions is over, because erasing entries during it
  // could invalidate the iterator. By now the metadata lock is released too, so the events go out
  // without it.
  for (const Id32& device : former) {
    peer_book_.remove(device);
    emit(Event::PeerChanged{device, false});
  }
}

}  // namespace vz_sync
