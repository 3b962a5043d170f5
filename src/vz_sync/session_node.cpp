// The node operations the sync handler shares with local writers: keeping a signed replica state,
// and reporting the changed and newly conflicting files of a container.
#include "vz_meta/encoding.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {

bool Node::accept_replica(vz_meta::SignedReplicaState state) {
  const Id16 container = state.state.container;
  {
    auto meta = lock_meta();
    if (!state.acceptable(meta->state())) return false;
    const bool kept = replicas_.with([&](std::map<StoreContainer, vz_meta::SignedReplicaState>& replicas) {
      const StoreContainer key{state.state.store, container};
      auto it = replicas.find(key);
      if (it != replicas.end() && it->second.state.hlc >= state.state.hlc) return false;
      const vz_meta::Bytes encoded = vz_meta::encode_to_vec(state);
      // The map is what the node goes by; a state missing from the table is written again with
      // the next newer one.
      vz::ignore_error(meta->db()->with([&](vz_store::Conn& c) {
        return vz_store::replica_state_put(c, key.first, key.second, state.state.hlc.value(), encoded);
      }),
                       "the replica state stays in memory");
      replicas.insert_or_assign(key, std::move(state));
      return true;
    });
    if (!kept) return false;
  }
  emit(Event::HealthChanged{container});
  return true;
}

void Node::after_container_change(const Id16& container, const std::vector<Id16>& files) {
  if (files.empty()) return;
  std::vector<Id16> conflicted;
  {
    auto meta = lock_meta();
    if (const vz_meta::Slot* slot = meta->slot(container)) {
      for (const Id16& file : files) {
        if (!slot->fold.conflict_losers(file).empty()) conflicted.push_back(file);
      }
    }
  }
  for (const Id16& file : conflicted) emit(Event::ConflictDetected{container, file});
  emit(Event::FilesChanged{container, files});
}

}  // namespace vz_sync
