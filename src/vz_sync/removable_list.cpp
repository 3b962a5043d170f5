// The store list: every store of the zarn still in use, where it is held now, when it was last
// heard of, whether it can be unplugged and, per container, what it carries and how complete it is.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "vz_sync/json_or_null.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {

// Peers, attached paths and statuses are gathered before the meta lock is taken; the walk over the
// stores then runs wholly under that lock, so the views agree on one state of the zarn.
std::vector<StoreView> Node::store_list() {
  const std::vector<Id32> connected_list = connected_peers();
  const std::set<Id32> connected(connected_list.begin(), connected_list.end());
  std::map<Id16, std::string> attached_paths;
  attached_.with([&](const std::map<Id16, std::shared_ptr<StoreCtx>>& m) {
    for (const auto& [id, store] : m) attached_paths.emplace(id, store->root().string());
  });
  const std::map<StoreContainer, StoreStatus> statuses = store_statuses();
  const std::uint64_t now = now_ms();

  std::vector<StoreView> out;
  auto meta = lock_meta();
  const vz_meta::ZarnState& zarn = meta->state();
  const std::vector<Id16> loaded_list = meta->loaded_containers();
  const std::set<Id16> loaded(loaded_list.begin(), loaded_list.end());
  for (const auto& [store_id, info] : zarn.stores) {
    if (info.removed) continue;
    // No owner means a store that can be unplugged. A built-in store goes with its device: when
    // that device is missing or no longer active, the store is left out of the list.
    const Id32* owner = info.builtin_device();
    if (owner != nullptr) {
      const auto dev = zarn.devices.find(*owner);
      if (dev == zarn.devices.end() || !dev->second.active()) continue;
    }
    std::map<Id16, vz_meta::ReplicaState> states;
    const vz_meta::ReplicaState* latest = nullptr;
    replicas_.with([&](const std::map<StoreContainer, vz_meta::SignedReplicaState>& m) {
      // The map is ordered by store first and container second, so the loop starts at this store's
      // entries and stops at the first key of another store.
      for (auto it = m.lower_bound(StoreContainer{store_id, Id16{}}); it != m.end() && it->first.first == store_id; ++it) {
        states.emplace(it->first.second, it->second.state);
      }
    });
    StoreView view;
    view.store = store_id;
    view.removable = owner == nullptr;
    for (const auto& [c, s] : states) {
      // `latest` points into `states`, which must stay unchanged until the end of this round of
      // the loop. On equal clocks the later container wins.
      if (latest == nullptr || s.hlc >= latest->hlc) latest = &s;
      view.last_scrub_ms = std::max(view.last_scrub_ms, s.last_scrub_ms);
    }
    const auto path = attached_paths.find(store_id);
    if (view.removable) {
      view.attached_here = path != attached_paths.end();
      // Attached here wins. Otherwise the newest state names the host, but only if it says
      // attached and that device is connected now; a stale report leaves the host empty.
      if (view.attached_here) {
        view.host = zarn.device_name(device_id());
      } else if (latest != nullptr && latest->attached && connected.contains(latest->host)) {
        view.host = zarn.device_name(latest->host);
      }
    } else {
      // A built-in store is never looked up among the attached ones: it is here exactly when this
      // device owns it.
      view.attached_here = *owner == device_id();
      if (view.attached_here || connected.contains(*owner)) view.host = zarn.device_name(*owner);
    }
    const vz_meta::DeviceState* recovery = zarn.recovery_device(store_id);
    view.has_recovery = recovery != nullptr;

    for (const vz_meta::ContainerInfo* c : zarn.live_containers()) {
      const vz_meta::StoreContainerSettings settings = zarn.settings(store_id, c->id);
      const auto rs = states.find(c->id);
      // A container whose mode is None still shows while a replica state for it is held.
      if (settings.mode == vz_meta::Mode::None && rs == states.end()) continue;
      const bool readable = loaded.contains(c->id);
      StoreContainerView cv;
      cv.container = c->id;
      cv.name = c->options.name;
      cv.mode = settings.mode;
      cv.history = zarn.effective_history(store_id, c->id);
      cv.max_behind_days = settings.max_behind_days;
      // This device's own status goes before the published state. With neither, `complete` stays
      // empty, which is not the same as false.
      if (const auto st = statuses.find(StoreContainer{store_id, c->id}); st != statuses.end()) {
        cv.complete = st->second.complete && st->second.history_complete;
      } else if (rs != states.end()) {
        cv.complete = rs->second.complete && rs->second.history_complete;
      }
      const bool pinned = settings.mode == vz_meta::Mode::Pinned;
      if (pinned && readable) {
        if (const auto since = behind_since(*meta, store_id, c->id)) {
          // The test keeps the unsigned subtraction from wrapping when `since` lies ahead of
          // `now`. Days are whole: a gap of 1.9 kDayMs gives 1.
          cv.days_behind = (now > *since ? now - *since : 0) / kDayMs;
        }
      }
      // Attached here, access is needed when this device cannot read the container; elsewhere,
      // when no state for it has arrived.
      if (pinned && view.removable) cv.needs_access = view.attached_here ? !readable : rs == states.end();
      cv.recoverable = recovery != nullptr && zarn.has_grant(c->id, recovery->info.id);
      view.containers.push_back(std::move(cv));
    }
    view.name = zarn.store_name(store_id);
    if (info.location) {
      if (const auto loc = zarn.locations.find(*info.location); loc != zarn.locations.end()) view.location = loc->second;
    }
    if (path != attached_paths.end()) view.path = path->second;
    if (latest != nullptr) view.last_seen_ms = latest->hlc.ms();
    view.scrub_interval_days = info.scrub_interval_days;
    view.presumed_lost_after_days = info.presumed_lost_after_days;
    // The flag counts only while the store is attached here.
    view.safe_to_remove = view.removable && view.attached_here && flag(store_key(store_id));
    out.push_back(std::move(view));
  }
  // Built-in stores come first, then names in byte order, so "Beta" precedes "founder". Equal
  // names keep the order of the zarn's store map.
  std::stable_sort(out.begin(), out.end(), [](const StoreView& a, const StoreView& b) {
    if (a.removable != b.removable) return !a.removable;
    return a.name < b.name;
  });
  return out;
}

void to_json(nlohmann::json& j, const StoreContainerView& v) {
  // Empty optional fields keep their key, so a reader finds the same members in each object.
  j = nlohmann::json{{"container", v.container},
                     {"name", v.name},
                     {"mode", v.mode},
                     {"history", v.history},
                     {"complete", json_or_null(v.complete)},
                     {"days_behind", json_or_null(v.days_behind)},
                     {"max_behind_days", json_or_null(v.max_behind_days)},
                     {"needs_access", v.needs_access},
                     {"recoverable", v.recoverable}};
}

void to_json(nlohmann::json& j, const StoreView& v) {
  // The containers are converted by the overload above.
  j = nlohmann::json{{"store", v.store},
                     {"name", v.name},
                     {"removable", v.removable},
                     {"location", json_or_null(v.location)},
                     {"scrub_interval_days", v.scrub_interval_days},
                     {"presumed_lost_after_days", v.presumed_lost_after_days},
                     {"attached_here", v.attached_here},
                     {"host", json_or_null(v.host)},
                     {"path", json_or_null(v.path)},
                     {"last_seen_ms", json_or_null(v.last_seen_ms)},
                     {"last_scrub_ms", v.last_scrub_ms},
                     {"has_recovery", v.has_recovery},
                     {"safe_to_remove", v.safe_to_remove},
                     {"containers", v.containers}};
}

}  // namespace vz_sync
