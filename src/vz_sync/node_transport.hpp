#pragma once
// The port a device is reached at, kept across sessions. Peers remember the addresses they were
// given or last reached a device at; a device that came back on a fresh port after a restart
// could no longer be found. So each started node records the port its transport is bound on in
// meta.db's `local` table, and the next session binds that port again when it is free.
//
// Stored value under "listen_port": the port, 2 bytes big-endian.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_store/db.hpp"

namespace vz_sync {

inline constexpr const char* kListenPortKey = "listen_port";

// The port recorded in `db`; none when nothing (or nothing readable) is recorded.
std::optional<std::uint16_t> recorded_port(const vz_store::Db& db);
// Records the port of the first of `hints` (socket address texts); nothing when none has one.
vz::Result<void, vz_store::StoreError> record_port(const vz_store::Db& db, const std::vector<std::string>& hints);

// The session's peer transport in the mode's addresses: on the port recorded in `db` when it is
// free, else on a fresh port (logged).
asio::awaitable<vz::Result<std::shared_ptr<vz_net::P2pTransport>, vz_net::NetError>> bind_session_transport(
    asio::any_io_executor ex, const vz_store::Db& db, const vz::Secret<32>& seed, bool online,
    vz_net::QuicOptions options = {});

}  // namespace vz_sync
