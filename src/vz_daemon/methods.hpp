#pragma once
// The control methods, one file per family (methods_<family>.cpp), dispatched by Daemon::handle
// and Daemon::handle_unlocked (methods.cpp). Each takes the request's "params" (null when absent)
// and gives the result or the failure; required parameters are read first, in their documented
// order.
#include <asio/awaitable.hpp>

#include "vz_daemon/daemon.hpp"
#include "vz_daemon/util.hpp"

namespace vz_daemon::methods {

// Lifecycle (methods_lifecycle.cpp).
// "init": {"device_name", "passphrase"}; a new keystore and zarn, then the session; the status.
asio::awaitable<RpcResult<Json>> init(Daemon& d, const Json& params);
// "unlock": {"passphrase"}; the keystore opened and the session started; the status.
asio::awaitable<RpcResult<Json>> unlock(Daemon& d, const Json& params);
// "lock": ends the session, if any; the status.
asio::awaitable<RpcResult<Json>> lock(Daemon& d);
// "shutdown": requests the stop; {"stopping": true}.
RpcResult<Json> shutdown(Daemon& d);
// "change_passphrase": {"old", "new"}; keystore.json sealed again; {"changed": true}.
asio::awaitable<RpcResult<Json>> change_passphrase(Daemon& d, const Json& params);

// Settings (methods_settings.cpp).
// "config.get": the settings object.
RpcResult<Json> config_get(Daemon& d);
// "config.set": {"key", "value"}; one member replaced; the new settings object.
RpcResult<Json> config_set(Daemon& d, const Json& params);
// "mount.set": {"mount_point"}; {"mount_point", "note": "takes effect at the next unlock"}.
RpcResult<Json> mount_set(Daemon& d, const Json& params);

}  // namespace vz_daemon::methods
