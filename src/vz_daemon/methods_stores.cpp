// The location and store methods: naming the places where content is kept, the settings of every
// store, and the removable stores this device creates, attaches, ejects and removes. Locations and
// store settings are zarn operations authored as this device; the zarn fold decides whether they
// take effect, and the methods answer success either way. The removable-store operations touch the
// volume (and a recovery passphrase is stretched), so they run on the blocking pool.
//
// The recovery passphrase lives in a SecretText from the request's own text, wiped when the
// method ends; it reaches no log line and no error text.
#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/util.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"
#include "vz_sync/removable.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::ZarnOp;
using vz_meta::ZarnState;

// The live stores of the location, by display name in ascending store-id order: not removed,
// and a built-in store only while its device is active.
Json stores_at(const ZarnState& state, const Id16& location) {
  Json names = Json::array();
  for (const vz_meta::StoreInfo* s : state.live_stores()) {
    const Id32* device = s->builtin_device();
    if (device != nullptr && state.active_device(*device) == nullptr) continue;
    if (s->location == location) names.push_back(state.store_name(s->id));
  }
  return names;
}

// Runs the node operation `f` (giving a SyncResult) on the daemon's blocking pool; its failure
// converted.
template <class F>
auto on_pool(Daemon& d, F f) -> asio::awaitable<RpcResult<typename std::invoke_result_t<F&>::value_type>> {
  auto r = co_await vz::run_blocking(d.blocking(), std::move(f));
  if (!r) co_return vz::unexpected(RpcFail(r.error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
    co_return RpcResult<void>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace

RpcResult<Json> location_list(vz_sync::Node& node, const Json& /*params*/) {
  return node.read([](const vz_meta::Meta& meta) {
    const ZarnState& state = meta.state();
    Json list = Json::array();
    for (const auto& [id, name] : state.locations) {
      list.push_back(Json{{"location", vz::to_hex(id)}, {"name", name}, {"stores", stores_at(state, id)}});
    }
    return RpcResult<Json>(std::move(list));
  });
}

RpcResult<Json> location_set(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(std::string name, str_param(params, "name"));
  Id16 id{};
  if (const std::optional<std::string> given = opt_str(params, "id")) {
    VZ_TRY_ASSIGN(id, location_of(node, *given));
  } else {
    id = vz_crypto::random<16>();
  }
  VZ_TRY(author(node, ZarnOp{ZarnOp::AddLocation{id, std::move(name)}}));
  return Json{{"location", vz::to_hex(id)}};
}

RpcResult<Json> location_delete(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const std::string text, str_param(params, "id"));
  VZ_TRY_ASSIGN(const Id16 id, location_of(node, text));
  VZ_TRY(author(node, ZarnOp{ZarnOp::RemoveLocation{id}}));
  return Json{{"deleted", true}};
}

RpcResult<Json> store_list(vz_sync::Node& node, const Json& /*params*/) { return out(node.store_list()); }

RpcResult<Json> store_set(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 store, store_of(node, params, "id"));
  const Json* given = member_of(params, "patch");
  const Json patch = given != nullptr && given->is_object() ? *given : Json::object();
  ZarnOp::UpdateStore op;
  op.id = store;
  if (const Json* location = member_of(patch, "location")) {
    if (location->is_null()) {
      op.location = std::optional<Id16>();
    } else if (location->is_string()) {
      VZ_TRY_ASSIGN(const Id16 id, location_of(node, location->get_ref<const std::string&>()));
      op.location = std::optional<Id16>(id);
    } else {
      return vz::unexpected(RpcFail::invalid("location is a name or null"));
    }
  }
  op.name = opt_str(patch, "name");
  // Day counts keep their low 32 bits.
  if (const auto days = opt_u64(patch, "scrub_interval_days")) op.scrub_interval_days = static_cast<std::uint32_t>(*days);
  if (const auto days = opt_u64(patch, "presumed_lost_after_days")) {
    op.presumed_lost_after_days = static_cast<std::uint32_t>(*days);
  }
  VZ_TRY(author(node, ZarnOp{std::move(op)}));
  return Json{{"updated", true}};
}

asio::awaitable<RpcResult<Json>> store_create(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  std::optional<Id16> location;
  if (const std::optional<std::string> text = opt_str(params, "location")) {
    VZ_CO_TRY_ASSIGN(const Id16 id, location_of(*node, *text));
    location = id;
  }
  VZ_CO_TRY_ASSIGN(const std::string path, str_param(params, "path"));
  VZ_CO_TRY_ASSIGN(const std::string name, str_param(params, "name"));
  std::optional<SecretText> passphrase;
  if (auto text = secret_param(params, "recovery_passphrase")) passphrase.emplace(std::move(*text));
  auto create = [&] {
    std::optional<std::string_view> recovery;
    if (passphrase) recovery = passphrase->view();
    return node->store_create(path, name, location, recovery);
  };
  VZ_CO_TRY_ASSIGN(const Id16 store, co_await on_pool(d, create));
  co_return Json{{"store", vz::to_hex(store)}};
}

asio::awaitable<RpcResult<Json>> store_attach(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(const std::string path, str_param(params, "path"));
  VZ_CO_TRY_ASSIGN(const Id16 store, co_await on_pool(d, [&] { return node->store_attach(path); }));
  co_return Json{{"store", vz::to_hex(store)}};
}

asio::awaitable<RpcResult<Json>> store_remove(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(const Id16 store, store_of(*node, params, "id"));
  VZ_CO_TRY(co_await on_pool(d, [&] { return node->store_remove(store); }));
  co_return Json{{"removed", true}};
}

asio::awaitable<RpcResult<Json>> store_eject(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(const Id16 store, store_of(*node, params, "id"));
  VZ_CO_TRY(co_await on_pool(d, [&] { return node->store_eject(store); }));
  co_return Json{{"ejected", true}};
}

}  // namespace vz_daemon::methods
