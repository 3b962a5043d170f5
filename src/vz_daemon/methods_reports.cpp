// The report methods: where the copies of one file are, the health and replica states of one
// container, the health of every live container, the byte use of a container's folders, the
// storage summary of the zarn and this device, and the file-name search. They read only; each
// hands the node's record on as JSON.
#include <algorithm>

#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_daemon/reply_text.hpp"
#include "vz_meta/meta.hpp"
#include "vz_sync/search.hpp"
#include "vz_sync/search_each.hpp"

namespace vz_daemon::methods {

RpcResult<Json> replicas_file(vz_sync::Node& node, const Json& params) {
  auto container = container_of(node, params, "container");
  if (!container) return vz::unexpected(container.error());
  auto path = str_param(params, "path");
  if (!path) return vz::unexpected(path.error());
  const std::optional<vz_meta::DirItem> item = node.resolve_path(*container, *path);
  if (!item) return vz::unexpected(RpcFail("no file at " + *path, kCodeNotFound));
  return out(node.file_replicas(*container, item->file));
}

RpcResult<Json> replicas_container(vz_sync::Node& node, const Json& params) {
  auto container = container_of(node, params, "container");
  if (!container) return vz::unexpected(container.error());
  std::vector<vz_meta::ReplicaState> states;
  for (auto& [key, signed_state] : node.replica_states()) {
    if (signed_state.state.container == *container) states.push_back(std::move(signed_state.state));
  }
  std::vector<vz_sync::LocalStatus> local = node.local_status();
  std::erase_if(local, [&](const vz_sync::LocalStatus& row) { return row.container != *container; });
  Json store_names = node.read([&](const vz_meta::Meta& meta) {
    Json pairs = Json::array();
    for (const vz_meta::ReplicaState& s : states) {
      pairs.push_back(Json::array({vz::to_hex(s.store), meta.state().store_name(s.store)}));
    }
    return pairs;
  });
  auto health = out(node.container_health(*container));
  if (!health) return health;
  auto states_json = out(states);
  if (!states_json) return states_json;
  auto local_json = out(local);
  if (!local_json) return local_json;
  return Json{{"health", std::move(*health)},
              {"states", std::move(*states_json)},
              {"store_names", std::move(store_names)},
              {"local", std::move(*local_json)}};
}

RpcResult<Json> replicas_summary(vz_sync::Node& node, const Json& /*params*/) {
  const std::vector<vz_meta::Id16> live = node.read([](const vz_meta::Meta& meta) {
    std::vector<vz_meta::Id16> ids;
    for (const auto* c : meta.state().live_containers()) ids.push_back(c->id);
    return ids;
  });
  std::vector<vz_sync::ContainerHealth> records;
  for (const vz_meta::Id16& id : live) {
    if (auto health = node.container_health(id)) records.push_back(std::move(*health));
  }
  return out(records);
}

RpcResult<Json> storage_tree(vz_sync::Node& node, const Json& params) {
  auto container = container_of(node, params, "container");
  if (!container) return vz::unexpected(container.error());
  const std::string path = opt_str(params, "path").value_or("");
  auto rows = node.storage_tree(*container, path);
  if (!rows) return vz::unexpected(RpcFail(rows.error()));
  return out(*rows);
}

RpcResult<Json> storage_summary(vz_sync::Node& node, const Json& /*params*/) {
  auto summary = node.storage_summary();
  if (!summary) return vz::unexpected(RpcFail(summary.error()));
  return out(*summary);
}

RpcResult<Json> search_query(vz_sync::Node& node, const Json& params) {
  Json query = params;
  // Containers are named as everywhere else; the query itself takes their ids.
  if (query.is_object()) {
    if (auto it = query.find("containers"); it != query.end() && it->is_array()) {
      Json ids = Json::array();
      for (const Json& name : *it) {
        auto id = container_of(node, Json{{"c", name}}, "c");
        if (!id) return vz::unexpected(id.error());
        ids.push_back(Json(std::vector<std::uint8_t>(id->begin(), id->end())));
      }
      *it = std::move(ids);
    }
  }
  auto read = vz_sync::read_search_query(query);
  if (!read) return vz::unexpected(RpcFail::invalid(read.error()));
  // Each hit is written into the reply as it is found.
  SearchText text;
  auto page = vz_sync::search_each(node, *read, [&text](vz_sync::SearchHit& h) { text.add(h); });
  if (!page) return vz::unexpected(RpcFail(page.error()));
  return text.take(page->next_cursor, page->skipped_containers);
}

}  // namespace vz_daemon::methods
