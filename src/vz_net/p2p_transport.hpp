#pragma once
// P2pTransport: the Transport on a QUIC endpoint addressed by this device's Ed25519 key.
//
// Outgoing connections are cached, one per (device, Proto), and shared by every stream opened to
// that pair; accepted connections are never cached. One dial per pair is in flight at a time:
// callers that need the pair while it runs wait for it and share its outcome. Every stream a peer opens on a connection
// it dialed becomes an Incoming on an unbounded queue, carrying the key the peer proved in the
// handshake and the Proto of the connection's protocol identifier. Connections with an
// identifier outside the three protocols produce nothing.
//
// Online and offline differ only in their bind addresses: offline binds 127.0.0.1, online binds
// 0.0.0.0 and ::, each with a port the system chooses. Peers are found through the in-memory
// address book only (add_address_hint); there are no relays and no public address lookup.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vz/guarded.hpp"
#include "vz/result.hpp"
#include "vz/rt/channel.hpp"
#include "vz/rt/sync.hpp"
#include "vz/rt/task.hpp"
#include "vz/secret.hpp"
#include "vz_net/quic_endpoint.hpp"
#include "vz_net/transport.hpp"

namespace vz_net {

// Turns an endpoint failure into NetError::Transport with the endpoint's own text.
NetError err(const QuicError& e);

// Parses a numeric socket address: "a.b.c.d:port" or "[IPv6 address]:port"; host names and
// anything else give nullopt.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// "a.b.c.d:port" or "[address]:port", with an unspecified address written as loopback.
std::string hint_text(const asio::ip::udp::endpoint& ep);

class P2pTransport : public Transport {
 public:
  // Binds the endpoint with `secret` (the device's Ed25519 seed). `bind_address`, when given,
  // replaces the mode's bind addresses. Tasks run on `ex`.
  static asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> bind(
      asio::any_io_executor ex, const vz::Secret<32>& secret, bool online,
      std::optional<std::string> bind_address = std::nullopt, QuicOptions options = {});
  // As bind in the mode's addresses, on `port` in each of them (0: a port the system chooses).
  // Fails when the port is taken.
  static asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> bind_port(
      asio::any_io_executor ex, const vz::Secret<32>& secret, bool online, std::uint16_t port,
      QuicOptions options = {});
  ~P2pTransport() override;

  DeviceId device_id() const override { return device_; }
  asio::awaitable<vz::Result<Stream, NetError>> open(DeviceId peer, Proto proto) override;
  asio::awaitable<std::optional<Incoming>> accept() override;
  PathKind path(const DeviceId& peer) const override;
  std::vector<std::string> address_hints() const override;
  void add_address_hint(const DeviceId& peer, std::string_view hint) override;
  asio::awaitable<void> close() override;

  // The cached connection for (peer, proto) if open, else the outcome of the pair's dial in
  // flight, else a new dial's (whose connection replaces the cached one). A caller cancelled
  // while it dials ends that dial; the callers waiting for it then dial again.
  asio::awaitable<vz::Result<QuicConnection, NetError>> connection(DeviceId peer, Proto proto);

  // For tests: the cached connection for (peer, proto), open or not.
  std::optional<QuicConnection> cached(const DeviceId& peer, Proto proto) const;
  // For tests: the connections the endpoint holds, dialed and accepted.
  asio::awaitable<std::size_t> connection_count();

  P2pTransport(std::shared_ptr<QuicEndpoint> ep, vz::UnboundedReceiver<Incoming> rx);

 private:
  using Key = std::pair<DeviceId, Proto>;
  using ConnResult = vz::Result<QuicConnection, NetError>;

  // One dial in flight. `result` is written under the "connections" lock before `done` moves.
  struct Dial {
    vz::detail::Changes done;
    std::optional<ConnResult> result;
  };
  // What a pair has: its cached connection, and the dial that will replace it.
  struct Slot {
    std::optional<QuicConnection> conn;
    std::shared_ptr<Dial> dial;
  };
  using Slots = std::map<Key, Slot>;

  // Runs `dial`, which this caller started, and publishes its outcome to the waiting callers.
  asio::awaitable<ConnResult> run_dial(Key key, std::shared_ptr<Dial> dial);
  // Forgets the slot at `it` once it holds neither a connection nor a dial.
  static void drop_if_empty(Slots& m, Slots::iterator it);

  // Binds on `addrs`; with `v4_fallback`, a failure is retried without the last (IPv6) address.
  static asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> bind_on(
      asio::any_io_executor ex, const vz::Secret<32>& secret, std::vector<asio::ip::udp::endpoint> addrs,
      bool v4_fallback, QuicOptions options);

  std::shared_ptr<QuicEndpoint> endpoint_;
  DeviceId device_;
  vz::TaskHandle<void> accept_task_;
  // Lock order: "connections" is a leaf; never held across a wait.
  mutable vz::Guarded<Slots> connections_{"lock"};
  vz::AsyncMutex incoming_mu_;  // one accept waits on the queue at a time
  vz::UnboundedReceiver<Incoming> incoming_;
};

}  // namespace vz_net
