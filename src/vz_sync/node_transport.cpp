/*
 * Keeps a node on the same port from one session to the next. record_port stores the port in the
 * database, recorded_port reads it back, and bind_session_transport tries that port before asking
 * for a fresh one.
 */
#include "vz_sync/node_transport.hpp"

#include <array>

#include "vz/log.hpp"

namespace vz_sync {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> l = vz::logger("vz_sync::node");
  return l;
}

}  // namespace

std::optional<std::uint16_t> recorded_port(const vz_store::Db& db) {
  auto value = db.local_get(kListenPortKey);
  // A failed read, a missing value and one of the wrong length are treated alike, as no record.
  if (!value || !*value || (*value)->size() != 2) return std::nullopt;
  const auto& b = **value;
  // High byte first: 0x1F and 0x90 give 0x1F90, port 8080.
  const auto port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  if (port == 0) return std::nullopt;
  return port;
}

vz::Result<void, vz_store::StoreError> record_port(const vz_store::Db& db, const std::vector<std::string>& hints) {
  for (const std::string& hint : hints) {
    auto addr = vz_net::parse_socket_address(hint);
    if (!addr || addr->port() == 0) continue;
    const std::uint16_t port = addr->port();
    // The same port is not written again.
    if (recorded_port(db) == port) return {};
    const std::array<std::uint8_t, 2> value{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    return db.local_set(kListenPortKey, value);
  }
  return {};
}

asio::awaitable<vz::Result<std::shared_ptr<vz_net::P2pTransport>, vz_net::NetError>> bind_session_transport(
    asio::any_io_executor ex, const vz_store::Db& db, const vz::Secret<32>& seed, bool online,
    vz_net::QuicOptions options) {
  if (std::optional<std::uint16_t> port = recorded_port(db)) {
    auto bound = co_await vz_net::P2pTransport::bind_port(ex, seed, online, *port, options);
    if (bound) co_return bound;
    log()->info("port {} is no longer free ({}); binding another", *port, bound.error().to_string());
  }
  // Port 0 lets the system choose. The choice is not stored here; that takes a later record_port.
  auto fresh = co_await vz_net::P2pTransport::bind_port(ex, seed, online, 0, options);
  co_return fresh;
}

}  // namespace vz_sync
