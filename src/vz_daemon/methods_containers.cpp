// The container methods: listing containers with their options and their settings on every store,
// creating, deleting and restoring them, asking for and revoking access, dropping a container from
// this device, and changing options or store settings. Every change is one zarn operation authored
// as this device; the zarn fold decides whether it takes effect, and only "container.create" and
// the mode of "container.set_store" / "container.set_device" look at the outcome.
#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::ZarnOp;
using vz_meta::ZarnState;

// A missing limit becomes JSON null, so the "max_behind_days" key is always there. The test is on
// the optional and not on the number, so a limit of 0 is shown as 0 and not as null.
Json max_behind_json(const std::optional<std::uint32_t>& days) { return days ? Json(*days) : Json(nullptr); }

// One store's settings for a container, as "container.list" shows them.
Json store_json(const ZarnState& state, const vz_meta::StoreInfo& store, const Id16& container) {
  const vz_meta::StoreContainerSettings settings = state.settings(store.id, container);
  const Id32* device = store.builtin_device();
  // Only a built-in store has a device that can lack the grant. For a removable store `device` is
  // null, so this stays false: with no grants given, a built-in "phone" store shows "no access"
  // while a removable "usb" store shows its own mode, such as "none".
  const bool no_access = device != nullptr && !state.has_grant(container, *device);
  // "no access" takes the place of the stored mode in the reply only; `settings.mode` is left as
  // it is. "history" is the policy in effect for this store, while "inherits_history" looks at the
  // store's own setting, so a client can tell an inherited policy from one set here.
  return Json{{"store", vz::to_hex(store.id)},
              {"name", state.store_name(store.id)},
              {"removable", device == nullptr},
              {"mode", no_access ? std::string("no access") : std::string(mode_text(settings.mode))},
              {"history", policy_json(state.effective_history(store.id, container))},
              {"inherits_history", std::holds_alternative<vz_meta::StoreHistory::Inherit>(settings.history.value)},
              {"max_behind_days", max_behind_json(settings.max_behind_days)},
              {"read_only", settings.read_only}};
}

// Stores that may hold content: removable ones and the built-in stores of active devices.
bool listed(const ZarnState& state, const vz_meta::StoreInfo& store) {
  // A removed store is left out before its device is looked at. A built-in store also drops out
  // once its device is no longer active, without being marked removed itself.
  if (store.removed) return false;
  const Id32* device = store.builtin_device();
  return device == nullptr || state.active_device(*device) != nullptr;
}

// `me` is this device: "access" and the top-level "mode" speak of its own built-in store. That
// mode is the plain setting, not replaced by "no access" as in store_json, so a reader has to look
// at "access" as well.
Json container_json(const ZarnState& state, const vz_meta::ContainerInfo& c, const Id32& me) {
  const vz_meta::ContainerOptions& o = c.options;
  Json stores = Json::array();
  for (const auto& [id, store] : state.stores) {
    if (listed(state, store)) stores.push_back(store_json(state, store, c.id));
  }
  return Json{{"container", vz::to_hex(c.id)},
              {"name", o.name},
              {"deleted", c.deleted.has_value()},
              {"access", state.has_grant(c.id, me)},
              {"mode", mode_text(state.settings(vz_meta::builtin_store_id(me), c.id).mode)},
              {"target_copies", o.target_copies},
              {"target_locations", o.target_locations},
              {"history", policy_json(o.history)},
              {"history_copies", o.history_copies},
              {"commit_mode", commit_mode_json(o.commit_mode)},
              {"default_mode", mode_text(o.default_mode)},
              {"key_epoch", c.epoch},
              {"stores", std::move(stores)}};
}

// The member "patch", or an empty object when it is absent.
Json patch_of(const Json& params) {
  // Params may be null or an array, which have no members to search; they count as having no
  // patch. A "patch" that is present is returned whatever its type, so checking it is left to the
  // function that parses it.
  if (params.is_object()) {
    if (auto it = params.find("patch"); it != params.end()) return *it;
  }
  return Json::object();
}

}  // namespace

RpcResult<Json> container_list(vz_sync::Node& node, const Json& /*params*/) {
  return node.read([](const vz_meta::Meta& meta) {
    const ZarnState& state = meta.state();
    Json list = Json::array();
    // The whole container map is walked, not live_containers(), so a deleted container still in
    // the state is listed too, with "deleted" set to true.
    for (const auto& [id, c] : state.containers) list.push_back(container_json(state, c, meta.device_id()));
    return RpcResult<Json>(std::move(list));
  });
}

RpcResult<Json> container_create(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(std::string name, str_param(params, "name"));
  // The name is compared exactly, so "Docs" and "docs" can both exist. Only the containers from
  // live_containers() count as taking a name.
  const bool taken = node.read([&](const vz_meta::Meta& meta) {
    for (const vz_meta::ContainerInfo* c : meta.state().live_containers()) {
      if (c->options.name == name) return true;
    }
    return false;
  });
  if (taken) return vz::unexpected(RpcFail::invalid("a container named " + name + " already exists"));
  auto made = node.write([&](vz_meta::Meta& meta) { return meta.create_container(name); });
  // A refusal by the engine comes back here as the call's failure: on a member device the caller
  // gets "not allowed: only an admin can create a container" and no container id.
  if (!made) return vz::unexpected(RpcFail(made.error()));
  return Json{{"container", vz::to_hex(made->first)}};
}

RpcResult<Json> container_delete(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "id"));
  VZ_TRY(author(node, ZarnOp{ZarnOp::DeleteContainer{container}}));
  return Json{{"deleted", true},
              {"note", "its content is kept for the container's history period and can be restored"}};
}

RpcResult<Json> container_restore(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "id"));
  VZ_TRY(author(node, ZarnOp{ZarnOp::RestoreContainer{container}}));
  return Json{{"restored", true}};
}

RpcResult<Json> container_request(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "id"));
  VZ_TRY(author(node, ZarnOp{ZarnOp::RequestGrant{container}}));
  // This confirms only that the request was authored. Whether the grant has been given shows later
  // as "access" in the reply of container_list.
  return Json{{"requested", true}};
}

RpcResult<Json> container_revoke(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "container"));
  VZ_TRY_ASSIGN(const Id32 device, device_of(node, params, "device"));
  // Unlike its neighbours this goes through the engine's own revoke_grant inside one write, and
  // not through author(), so its error has to be turned into an RpcFail by hand.
  auto revoked = node.write([&](vz_meta::Meta& meta) { return meta.revoke_grant(container, device); });
  if (!revoked) return vz::unexpected(RpcFail(revoked.error()));
  return Json{{"revoked", true}};
}

// Dropping has two stages: the mode of this device's own store is set to None, then, only with
// "force", the local content is deleted at once. The container itself and the settings of other
// stores are not touched.
RpcResult<Json> container_drop(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "id"));
  ZarnOp::SetStoreSettings op;
  op.store = node.primary()->store_id();
  op.container = container;
  op.mode = vz_meta::Mode::None;
  // The mode change comes first: if authoring it fails, the method returns here and no local
  // content has been deleted.
  VZ_TRY(author(node, ZarnOp{std::move(op)}));
  // A "force" that is absent counts as false, so deletion without the check for other copies needs
  // an explicit true.
  if (!opt_bool(params, "force").value_or(false))
    return Json{{"draining", true}, {"note", "local content is removed once enough other copies exist"}};
  // The user's explicit request: local content goes at once, other copies or not; a failure
  // leaves the mode change in force.
  auto dropped = node.force_drop(container);
  if (!dropped) return vz::unexpected(RpcFail(dropped.error()));
  return Json{{"dropped_versions", *dropped},
              {"warning", "local content was deleted without checking that other copies exist"}};
}

RpcResult<Json> container_set_store(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "container"));
  // "device" names the store whenever it is present, whatever its type.
  const bool by_device = params.is_object() && params.contains("device");
  // If both "device" and "store" are given, "store" is ignored.
  VZ_TRY_ASSIGN(const Id16 store, store_of(node, params, by_device ? "device" : "store"));
  VZ_TRY_ASSIGN(ZarnOp::SetStoreSettings op, store_container_patch(patch_of(params)));
  // The ids are filled in after the patch is parsed, so the store and container resolved from the
  // params are the ones changed, whatever the patch holds.
  op.store = store;
  op.container = container;
  // Kept before `op` is moved into the operation below, since it is needed again once the outcome
  // is known.
  const std::optional<vz_meta::Mode> asked = op.mode;
  VZ_TRY(author(node, ZarnOp{std::move(op)}));
  // The mode is read back from the state after the operation is authored, because authoring can
  // succeed without the mode changing. Asking for "online" on a removable store in mode none reads
  // back none, and the call fails with "the mode is still none"; asking for "pinned" reads back
  // pinned and succeeds.
  const vz_meta::Mode mode =
      node.read([&](const vz_meta::Meta& meta) { return meta.state().settings(store, container).mode; });
  // A patch without a mode skips this check and gets the current mode as its reply. The failure
  // does not withdraw the operation authored above.
  if (asked && *asked != mode) {
    return vz::unexpected(RpcFail("the mode is still " + std::string(mode_text(mode)) +
                                      ": the store's device may not hold a grant, a removable store cannot be "
                                      "`online`, or this device may not change it",
                                  kCodeNotAllowed));
  }
  return Json{{"mode", mode_text(mode)}};
}

RpcResult<Json> container_set_options(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "id"));
  VZ_TRY_ASSIGN(ZarnOp::UpdateContainer op, container_patch(patch_of(params)));
  // Set after parsing, so the container named by "id" is the one updated, whatever the patch
  // holds.
  op.id = container;
  VZ_TRY(author(node, ZarnOp{std::move(op)}));
  return Json{{"updated", true}};
}

}  // namespace vz_daemon::methods
