// The membership methods: the peers and devices of the zarn, renaming and removing devices and
// changing their roles, invites, the answers to pending joins and grant requests, and the
// activity log. Changes are authored as this device under the metadata lock; no lock is held from
// one step of a method to the next, so the peer list and the device list of "device.list" are
// read apart, and so are the authoring and the check of "device.set_role".
#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::ZarnOp;
using vz_meta::ZarnState;

Json optional_json(const auto& v) { return v ? Json(*v) : Json(nullptr); }

// The name of the location of the device's built-in store; null when the store is unknown or
// removed, has no location, or its location no longer exists.
Json location_json(const ZarnState& state, const Id32& device) {
  const vz_meta::StoreInfo* store = state.store(vz_meta::builtin_store_id(device));
  if (store == nullptr || !store->location) return nullptr;
  auto it = state.locations.find(*store->location);
  if (it == state.locations.end()) return nullptr;
  return it->second;
}

std::string_view role_text(vz_meta::Role role) { return role == vz_meta::Role::Admin ? "admin" : "member"; }

}  // namespace

RpcResult<Json> peers_list(vz_sync::Node& node, const Json& /*params*/) {
  return sorted_json(vz_sync::to_json(node.peers()));
}

RpcResult<Json> device_list(vz_sync::Node& node, const Json& /*params*/) {
  const std::vector<vz_sync::PeerInfo> peers = node.peers();
  return node.read([&](const vz_meta::Meta& meta) {
    const ZarnState& state = meta.state();
    Json list = Json::array();
    for (const auto& [id, d] : state.devices) {
      if (!d.active()) continue;
      const bool me = id == meta.device_id();
      const vz_sync::PeerInfo* peer = nullptr;
      for (const vz_sync::PeerInfo& p : peers) {
        if (p.device == id) peer = &p;
      }
      Json state_text = me ? Json("this device") : peer != nullptr ? Json(peer->state) : Json("not a peer");
      list.push_back(Json{{"device", vz::to_hex(id)},
                          {"name", d.info.name},
                          {"platform", d.info.platform},
                          {"kind", d.physical() ? "device" : "recovery"},
                          {"role", role_text(d.role)},
                          {"this_device", me},
                          {"state", std::move(state_text)},
                          {"last_seen_ms", me || peer == nullptr ? Json(nullptr) : optional_json(peer->last_seen_ms)},
                          {"clock_skew_ms", me || peer == nullptr ? Json(nullptr) : optional_json(peer->clock_skew_ms)},
                          {"location", location_json(state, id)}});
    }
    return RpcResult<Json>(std::move(list));
  });
}

RpcResult<Json> device_rename(vz_sync::Node& node, const Json& params) {
  Id32 device = node.device_id();
  if (params.is_object() && params.contains("device")) {
    VZ_TRY_ASSIGN(device, device_of(node, params, "device"));
  }
  VZ_TRY_ASSIGN(std::string name, str_param(params, "name"));
  VZ_TRY(author(node, ZarnOp{ZarnOp::RenameDevice{device, std::move(name)}}));
  return Json{{"renamed", true}};
}

RpcResult<Json> device_remove(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id32 device, device_of(node, params, "device"));
  auto removed = node.write([&](vz_meta::Meta& meta) { return meta.remove_device(device); });
  if (!removed) return vz::unexpected(RpcFail(removed.error()));
  return Json{{"removed", true}};
}

RpcResult<Json> device_set_role(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id32 device, device_of(node, params, "device"));
  VZ_TRY_ASSIGN(const std::string text, str_param(params, "role"));
  VZ_TRY_ASSIGN(const vz_meta::Role role, role_of(text));
  VZ_TRY(author(node, ZarnOp{ZarnOp::SetRole{device, role}}));
  const bool took = node.read([&](const vz_meta::Meta& meta) {
    const vz_meta::DeviceState* d = meta.state().active_device(device);
    return d != nullptr && d->role == role;
  });
  if (!took)
    return vz::unexpected(RpcFail(
        "the role was not changed: only an admin can change roles, and the last admin cannot be demoted",
        kCodeNotAllowed));
  return Json{{"role", text}};
}

RpcResult<Json> invite_create(vz_sync::Node& node, const Json& /*params*/) {
  auto invite = node.create_invite();
  if (!invite) return vz::unexpected(RpcFail(invite.error()));
  return Json{{"ticket", invite->ticket.encode()}, {"expires_ms", invite->expires_ms}};
}

RpcResult<Json> invite_cancel(vz_sync::Node& node, const Json& /*params*/) {
  node.cancel_invite();
  return Json{{"cancelled", true}};
}

RpcResult<Json> approvals_list(vz_sync::Node& node, const Json& /*params*/) {
  Json list = Json::array();
  for (const vz_sync::Approval& a : node.approvals()) list.push_back(sorted_json(a.serialize()));
  return list;
}

RpcResult<Json> approvals_answer(vz_sync::Node& node, const Json& params) {
  const std::optional<std::uint64_t> id = opt_u64(params, "id");
  if (!id) return vz::unexpected(RpcFail::invalid("missing parameter `id`"));
  vz_sync::ApprovalAnswer answer;
  if (params.contains("containers") && params["containers"].is_array()) {
    for (const Json& element : params["containers"]) {
      VZ_TRY_ASSIGN(const Id16 container, container_of(node, Json{{"c", element}}, "c"));
      answer.containers.push_back(container);
    }
  }
  answer.approve = opt_bool(params, "approve").value_or(false);
  if (auto role = opt_str(params, "role")) {
    VZ_TRY_ASSIGN(answer.role, role_of(*role));
  }
  if (auto location = opt_str(params, "location")) {
    VZ_TRY_ASSIGN(answer.location, location_of(node, *location));
  }
  auto answered = node.answer_approval(*id, std::move(answer));
  if (!answered) return vz::unexpected(RpcFail(answered.error()));
  return Json{{"answered", true}};
}

RpcResult<Json> activity_list(vz_sync::Node& node, const Json& /*params*/) {
  return sorted_json(vz_sync::to_json(node.activity()));
}

}  // namespace vz_daemon::methods
