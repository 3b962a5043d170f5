#pragma once
// What exists while the daemon is unlocked: the session, with its node, peer endpoint, drive
// mount state and the task that forwards node events to control clients.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vz/rt/task.hpp"
#include "vz_net/p2p_transport.hpp"

namespace vz_meta {
class Meta;
}

namespace vz_daemon {

// The members of the status object that the metadata engine gives (read under the node's
// metadata lock): "zarn_id" and "device_id" (hex), "device_name", "role" ("admin" for an active
// admin device, else "member"), "member" (this device is in the zarn and not removed), "devices"
// (active physical devices), "containers" (not deleted), "halted", "catching_up".
nlohmann::json engine_facts(const vz_meta::Meta& meta);

// The running node of a session as the daemon core drives it.
class SessionNode {
 public:
  virtual ~SessionNode() = default;
  // The members of the status object that come from the node: engine_facts of its metadata (read
  // under the metadata lock at once), "peers_connected" and "missing_chunks".
  virtual nlohmann::json status_facts() = 0;
  // Stops the node's background work and peer traffic and closes its transport. Metadata reads
  // through references taken earlier keep working; network calls then fail with errors.
  virtual asio::awaitable<void> shutdown() = 0;
};

// The drive's state for one session.
struct MountState {
  // Mounting is turned off for this daemon.
  struct Disabled {
    std::string note;
  };
  // Mounting was wanted but did not happen; the note says why.
  struct NotMounted {
    std::string note;
  };
  std::variant<Disabled, NotMounted> value;

  struct Description {
    std::optional<std::string> mount_point;  // text, when mounted
    bool mounted = false;
    std::string note;  // the backend's label when mounted, else why not
  };
  Description describe() const;
};

struct Session {
  std::shared_ptr<SessionNode> node;
  std::shared_ptr<vz_net::P2pTransport> transport;
  MountState mount;
  vz::TaskHandle<void> forwarder;
};

}  // namespace vz_daemon
