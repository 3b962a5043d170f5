// "status": the daemon's state, where its data lives and its version; while a join waits, its
// verification code; while a session exists, the facts of this device, its peers, the missing
// content, the drive and the endpoint's addresses. It never fails and never waits for the
// lifecycle lock.
#include <sys/stat.h>

#include "vz/hex.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_ipc/paths.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon {

Json engine_facts(const vz_meta::Meta& meta) {
  const vz_meta::ZarnState& state = meta.state();
  const vz_meta::Id32& me = meta.identity().device_id;
  const vz_meta::DeviceState* device = state.active_device(me);
  std::size_t containers = state.live_containers().size();
  return Json{{"zarn_id", vz::to_hex(meta.zarn_id())},
              {"device_id", vz::to_hex(me)},
              {"device_name", state.device_name(me)},
              {"role", device != nullptr && device->role == vz_meta::Role::Admin ? "admin" : "member"},
              {"member", device != nullptr},
              {"devices", state.active_physical().size()},
              {"containers", containers},
              {"halted", meta.halted()},
              // A read error counts as not catching up: status never fails.
              {"catching_up", meta.is_catching_up().value_or(false)}};
}

Json node_facts(vz_sync::Node& node) {
  Json facts = node.read([](const vz_meta::Meta& meta) { return engine_facts(meta); });
  std::uint64_t missing = 0;
  for (const auto& [key, status] : node.store_statuses()) missing += status.missing_chunks;
  facts["peers_connected"] = node.connected_peers().size();
  facts["missing_chunks"] = missing;
  return facts;
}

Json Daemon::base_status(bool has_session) const {
  struct stat st {};
  const char* state = has_session                                     ? "unlocked"
                      : ::stat(keystore_path().c_str(), &st) == 0 ? "locked"
                                                                      : "uninitialised";
  Json s = {{"state", state}, {"data_dir", vz_ipc::lossy_utf8(config_.data_dir.native())}, {"version", kVersion}};
  if (auto code = join_code()) s["join_code"] = *code;
  return s;
}

std::optional<Json> Daemon::status_without_session() const {
  if (has_session_.load()) return std::nullopt;
  return base_status(false);
}

asio::awaitable<Json> Daemon::status() {
  Json s = base_status(co_await unlocked());
  auto slot = co_await session_.lock();
  if (!slot || !**slot) co_return s;
  const Session& session = ***slot;
  const MountState::Description mount = session.mount.describe();
  s.update(node_facts(*session.node));
  s["mounted"] = mount.mounted;
  s["mount_point"] = mount.mount_point ? Json(*mount.mount_point) : Json(nullptr);
  s["mount_note"] = mount.note;
  s["addresses"] = session.transport ? Json(session.transport->address_hints()) : Json::array();
  co_return s;
}

}  // namespace vz_daemon
