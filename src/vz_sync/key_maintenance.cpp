// Key upkeep that some device has to decide to do: rotating the zarn key and container keys when
// their readers changed (led by the smallest connected candidate), and granting pinned containers
// to the recovery devices of removable stores.
#include <algorithm>

#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// This device leads when no connected candidate has a smaller id (candidates not connected do
// not count; without any connected candidate this device leads).
bool leads(const Id32& me, const std::vector<Id32>& connected, const std::vector<Id32>& candidates) {
  return std::none_of(candidates.begin(), candidates.end(), [&](const Id32& c) {
    return c < me && std::find(connected.begin(), connected.end(), c) != connected.end();
  });
}

}  // namespace

void Node::key_maintenance() {
  const std::vector<Id32> connected = connected_peers();
  bool changed = false;
  {
    auto meta = lock_meta();
    if (meta->halted()) return;
    const auto catching_up = meta->is_catching_up();
    if (!catching_up || *catching_up) return;  // an unreadable answer counts as catching up
    const Id32 me = meta->device_id();
    if (meta->state().active_device(me) == nullptr) return;

    if (meta->zarn_needs_rotation()) {
      std::vector<Id32> admins;
      for (const auto& [id, d] : meta->state().devices) {
        if (d.active() && d.physical() && d.role == vz_meta::Role::Admin) admins.push_back(id);
      }
      if (leads(me, connected, admins) && meta->rotate_zarn_key()) changed = true;
    }

    for (const Id16& container : meta->containers_needing_rotation()) {
      // Re-read per container: a rotation just authored changes the zarn state.
      if (leads(me, connected, meta->state().grant_holders(container)) && meta->rotate_container_key(container))
        changed = true;
    }

    std::vector<std::pair<Id16, Id32>> grants;
    const vz_meta::ZarnState& zarn = meta->state();
    for (const auto& [store_id, store] : zarn.stores) {
      if (store.removed || store.kind.get_if<vz_meta::StoreKind::Removable>() == nullptr) continue;
      const vz_meta::DeviceState* recovery = zarn.recovery_device(store_id);
      if (recovery == nullptr) continue;
      for (const vz_meta::ContainerInfo* c : zarn.live_containers()) {
        if (zarn.settings(store_id, c->id).mode == vz_meta::Mode::Pinned && !zarn.has_grant(c->id, recovery->info.id) &&
            zarn.has_grant(c->id, me) && meta->current_container_key(c->id)) {
          grants.emplace_back(c->id, recovery->info.id);
        }
      }
    }
    for (const auto& [container, device] : grants) {
      if (meta->grant_as(nullptr, container, device)) changed = true;
    }
  }
  if (!changed) return;
  announce();
  emit(Event{Event::StateChanged{}});
}

}  // namespace vz_sync
