// "config.get", "config.set" and "mount.set": the user settings in config.json. They only read and
// write the file; a running session keeps the settings it started with.
#include "vz_daemon/methods.hpp"

namespace vz_daemon::methods {

RpcResult<Json> config_get(Daemon& d) { return out(d.local_config()); }

// Tries the change on the serialized settings and reads the whole back, so deserialize() judges
// the new value together with the others. A key that serialize() does not yield is refused, not
// added.
RpcResult<Json> config_set(Daemon& d, const Json& params) {
  VZ_TRY_ASSIGN(const std::string key, str_param(params, "key"));
  // A request without "value" is treated like one with an explicit null.
  Json value = nullptr;
  if (auto it = params.find("value"); params.is_object() && it != params.end()) value = *it;
  auto changed = d.update_local_config([&](LocalConfig& c) -> RpcResult<void> {
    nlohmann::ordered_json v = c.serialize();
    if (!v.contains(key)) return vz::unexpected(RpcFail::invalid("unknown setting " + key));
    if (key == "auto_unlock" && value == Json(true))
      return vz::unexpected(RpcFail::invalid("auto-unlock through the OS keychain is not implemented in this build"));
    // Passes through text to reach the ordered type; invalid UTF-8 is replaced, where a strict
    // dump would throw.
    v[key] = nlohmann::ordered_json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto read = LocalConfig::deserialize(v);
    if (!read) return vz::unexpected(RpcFail::invalid(read.error()));
    // Replaced only after a successful read, so a refused value leaves the settings unchanged.
    c = std::move(*read);
    return {};
  });
  if (!changed) return vz::unexpected(std::move(changed).error());
  return out(*changed);
}

RpcResult<Json> mount_set(Daemon& d, const Json& params) {
  VZ_TRY_ASSIGN(std::string point, str_param(params, "mount_point"));
  VZ_TRY(d.update_local_config([&](LocalConfig& c) -> RpcResult<void> {
    // Copied, because the reply below still needs the text.
    c.mount_point = point;
    return {};
  }));
  return Json{{"mount_point", std::move(point)}, {"note", "takes effect at the next unlock"}};
}

}  // namespace vz_daemon::methods
