// The scrub methods: a pass over a local store started at once, a store's scrubbing paused or
// resumed, and the scrub state of every local store with the files whose content is damaged.
#include "vz_daemon/methods.hpp"
#include "vz_sync/scrub.hpp"

namespace vz_daemon::methods {

RpcResult<Json> scrub_start(vz_sync::Node& node, const Json& params) {
  auto store = store_of(node, params, "store");
  if (!store) return vz::unexpected(store.error());
  std::shared_ptr<vz_sync::StoreCtx> local = node.local_store(*store);
  if (!local) return vz::unexpected(RpcFail("that store is not on this device or attached to it", kCodeNotFound));
  vz_sync::scrub_pause(node, *store, false);
  // Not awaited: the pass reports through events, the activity log and the next "scrub.status".
  vz_sync::start_scrub(node.shared_from_this(), std::move(local), false);
  return Json{{"started", true}};
}

RpcResult<Json> scrub_pause(vz_sync::Node& node, const Json& params) {
  auto store = store_of(node, params, "store");
  if (!store) return vz::unexpected(store.error());
  const bool paused = opt_bool(params, "paused").value_or(true);
  vz_sync::scrub_pause(node, *store, paused);
  return Json{{"paused", paused}};
}

RpcResult<Json> scrub_status(vz_sync::Node& node, const Json& /*params*/) {
  Json stores = Json::array();
  for (const vz_sync::ScrubStatus& s : vz_sync::scrub_status(node)) stores.push_back(vz_sync::to_json(s));
  Json damaged = Json::array();
  for (const vz_sync::DamagedFile& f : vz_sync::damaged_files(node)) {
    damaged.push_back(Json{{"store", f.store},
                           {"container", container_name(node, f.container)},
                           {"path", f.path},
                           {"version", f.version}});
  }
  return Json{{"stores", std::move(stores)}, {"damaged", std::move(damaged)}};
}

}  // namespace vz_daemon::methods
