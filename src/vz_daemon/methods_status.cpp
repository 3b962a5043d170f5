// "status": the daemon's state, where its data lives and its version; while a join waits, its
// verification code; while a session exists, the facts of this device, its peers, the missing
// content, the drive and the endpoint's addresses. It never fails and never waits for the
// lifecycle lock.
#include <sys/stat.h>

#include "vz_daemon/daemon.hpp"
#include "vz_ipc/paths.hpp"

namespace vz_daemon {

asio::awaitable<Json> Daemon::status() {
  const bool has_session = co_await unlocked();
  struct stat st {};
  const char* state = has_session                                     ? "unlocked"
                      : ::stat(keystore_path().c_str(), &st) == 0 ? "locked"
                                                                      : "uninitialised";
  Json s = {{"state", state}, {"data_dir", vz_ipc::lossy_utf8(config_.data_dir.native())}, {"version", kVersion}};
  if (auto code = join_code()) s["join_code"] = *code;

  auto slot = co_await session_.lock();
  if (!slot || !**slot) co_return s;
  const Session& session = ***slot;
  const MountState::Description mount = session.mount.describe();
  s.update(session.node->status_facts());
  s["mounted"] = mount.mounted;
  s["mount_point"] = mount.mount_point ? Json(*mount.mount_point) : Json(nullptr);
  s["mount_note"] = mount.note;
  s["addresses"] = session.transport ? Json(session.transport->address_hints()) : Json::array();
  co_return s;
}

}  // namespace vz_daemon
