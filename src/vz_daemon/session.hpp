#pragma once
// What exists while the daemon is unlocked: the session, with its node, file-system view, peer
// endpoint, drive mount state and the task that forwards node events to control clients.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vz/rt/task.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_sync/node.hpp"
#include "vz_vfs/vfs.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_daemon {

// The members of the status object that the metadata engine gives (read under the node's
// metadata lock): "zarn_id" and "device_id" (hex), "device_name", "role" ("admin" for an active
// admin device, else "member"), "member" (this device is in the zarn and not removed), "devices"
// (active physical devices), "containers" (not deleted), "halted", "catching_up".
nlohmann::json engine_facts(const vz_meta::Meta& meta);

// The members of the status object that come from a session's node: engine_facts of its metadata
// (read at once under the metadata lock), "peers_connected" (devices with a live sync session)
// and "missing_chunks" (summed over the local stores' status).
nlohmann::json node_facts(vz_sync::Node& node);

// Where a session's node comes to life and where it stops; the daemon calls nothing else of the
// node's lifecycle.
//
// start_node starts the node over the metadata engine (its folder under "zarns", the primary
// store, the stored replica states) with its background work: accepting peers, dialing them, the
// maintenance loop. On failure nothing is left running and the caller still owns the transport.
asio::awaitable<vz_sync::SyncResult<std::shared_ptr<vz_sync::Node>>> start_node(vz_sync::Node::Parts parts);
// stop_node shuts the node down for good: its peer sessions and background work end and its
// transport closes. Metadata reads through references taken earlier keep working; network calls
// then fail with errors.
asio::awaitable<void> stop_node(vz_sync::Node& node);

// The drive's state for one session. Dropping a Mounted state unmounts the drive, blocking the
// dropping thread meanwhile; dropping the others does nothing.
struct MountState {
  // The drive is mounted; the handle knows the mount point and the backend's label.
  struct Mounted {
    vz_vfs_fuse::libfuse::Mounted handle;
  };
  // Mounting is turned off for this daemon.
  struct Disabled {
    std::string note;
  };
  // Mounting was wanted but did not happen; the note says why.
  struct NotMounted {
    std::string note;
  };
  std::variant<Mounted, Disabled, NotMounted> value;

  struct Description {
    std::optional<std::string> mount_point;  // text (bytes that are not UTF-8 replaced), when mounted
    bool mounted = false;
    std::string note;  // the backend's label when mounted, else why not
  };
  Description describe() const;
};

struct Session {
  std::shared_ptr<vz_sync::Node> node;
  std::shared_ptr<vz_vfs::Vfs> vfs;
  std::shared_ptr<vz_net::P2pTransport> transport;
  MountState mount;
  vz::TaskHandle<void> forwarder;
};

}  // namespace vz_daemon
