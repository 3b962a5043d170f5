#include "vz_net/p2p_transport.hpp"

#include <charconv>

#include "vz_crypto/sign.hpp"
#include "vz_net/quic_tls.hpp"

namespace vz_net {

namespace {

std::vector<std::string> identifiers() {
  std::vector<std::string> out;
  for (Proto p : kAllProtos) out.emplace_back(proto_identifier(p));
  return out;
}

// One accepted connection: every stream the peer opens becomes an Incoming. The address it came
// from goes into the address book, so that this side can dial the peer back: a device that only
// ever accepted would otherwise never find a peer that restarted.
asio::awaitable<void> connection_task(QuicConnection conn, vz::UnboundedSender<Incoming> tx,
                                      std::weak_ptr<QuicEndpoint> endpoint) {
  auto hs = co_await conn.handshake();
  if (!hs) co_return;
  const std::string& alpn = conn.alpn();
  std::optional<Proto> proto =
      proto_from_identifier({reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()});
  if (!proto) {
    conn.close(0, "");
    co_return;
  }
  const DeviceId remote = conn.remote_key();
  if (auto ep = endpoint.lock()) ep->add_address(remote, conn.remote_address());
  for (;;) {
    std::optional<Stream> s = co_await conn.accept_stream();
    if (!s) co_return;
    // The accepting side takes the stream after this turn of the endpoint, on this thread.
    if (!tx.send_here(Incoming{remote, std::move(*s), *proto})) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<QuicEndpoint> ep, vz::UnboundedSender<Incoming> tx,
                                  asio::any_io_executor ex) {
  for (;;) {
    std::optional<QuicConnection> c = co_await ep->accept();
    if (!c) co_return;
    auto task = vz::spawn(ex, "p2p connection", connection_task(std::move(*c), tx, ep));
    (void)task;  // untracked: it ends with its connection
  }
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

NetError err(const QuicError& e) { return NetError::transport(e.text); }

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  if (!parse_port(port_text, port)) return std::nullopt;
  if (host.find('%') != std::string_view::npos) return std::nullopt;  // no zone indices
  std::error_code ec;
  std::string h(host);
  if (v6) {
    auto a = asio::ip::make_address_v6(h, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(a, port);
  }
  auto a = asio::ip::make_address_v4(h, ec);
  // make_address_v4 follows inet_pton: exactly four decimal parts.
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(a, port);
}

std::string hint_text(const asio::ip::udp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v4()) {
    if (a.is_unspecified()) a = asio::ip::address_v4::loopback();
    return a.to_string() + ":" + std::to_string(ep.port());
  }
  if (a.is_unspecified()) a = asio::ip::address_v6::loopback();
  return "[" + a.to_string() + "]:" + std::to_string(ep.port());
}

namespace {

// The mode's bind addresses on `port`: loopback offline; every IPv4 and IPv6 address online.
std::vector<asio::ip::udp::endpoint> mode_addresses(bool online, std::uint16_t port) {
  if (!online) return {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)};
  return {asio::ip::udp::endpoint(asio::ip::address_v4::any(), port),
          asio::ip::udp::endpoint(asio::ip::address_v6::any(), port)};
}

}  // namespace

asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> P2pTransport::bind(
    asio::any_io_executor ex, const vz::Secret<32>& secret, bool online, std::optional<std::string> bind_address,
    QuicOptions options) {
  std::vector<asio::ip::udp::endpoint> addrs = mode_addresses(online, 0);
  if (bind_address) {
    auto a = parse_socket_address(*bind_address);
    if (!a) co_return vz::unexpected(NetError::transport("invalid bind address: " + *bind_address));
    addrs = {*a};
  }
  const bool v4_fallback = online && !bind_address;
  auto bound = co_await bind_on(ex, secret, std::move(addrs), v4_fallback, options);
  co_return bound;
}

asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> P2pTransport::bind_port(
    asio::any_io_executor ex, const vz::Secret<32>& secret, bool online, std::uint16_t port, QuicOptions options) {
  auto bound = co_await bind_on(ex, secret, mode_addresses(online, port), online, options);
  co_return bound;
}

asio::awaitable<vz::Result<std::shared_ptr<P2pTransport>, NetError>> P2pTransport::bind_on(
    asio::any_io_executor ex, const vz::Secret<32>& secret, std::vector<asio::ip::udp::endpoint> addrs,
    bool v4_fallback, QuicOptions options) {
  auto ep = QuicEndpoint::bind(ex, secret, identifiers(), addrs, options);
  if (!ep && v4_fallback) {
    // A machine without IPv6 still serves on IPv4.
    addrs.pop_back();
    ep = QuicEndpoint::bind(ex, secret, identifiers(), addrs, options);
  }
  if (!ep) co_return vz::unexpected(err(ep.error()));
  auto [tx, rx] = vz::unbounded_channel<Incoming>();
  auto t = std::make_shared<P2pTransport>(*ep, std::move(rx));
  t->accept_task_ = vz::spawn(ex, "p2p accept loop", accept_loop(*ep, std::move(tx), ex));
  co_return t;
}

P2pTransport::P2pTransport(std::shared_ptr<QuicEndpoint> ep, vz::UnboundedReceiver<Incoming> rx)
    : endpoint_(std::move(ep)), device_(endpoint_->public_key()), incoming_(std::move(rx)) {}

P2pTransport::~P2pTransport() {
  // The accept loop holds the endpoint; it must not outlive the transport.
  accept_task_.abort();
}

asio::awaitable<vz::Result<QuicConnection, NetError>> P2pTransport::connection(DeviceId peer, Proto proto) {
  // A key with an open connection was checked when it was dialled; checking a key costs a point
  // decompression, more than the rest of opening a stream.
  if (std::optional<QuicConnection> open = cached(peer, proto); open && !open->close_reason()) co_return *open;
  if (!vz_crypto::public_key_valid(peer)) {
    co_return vz::unexpected(NetError::transport("invalid public key: the bytes are not an Ed25519 point"));
  }
  const Key key{peer, proto};
  for (;;) {
    std::optional<ConnResult> ready;
    std::shared_ptr<Dial> dial;
    bool mine = false;
    std::uint64_t seen = 0;
    connections_.with([&](Slots& m) {
      Slot& slot = m[key];
      if (slot.conn && !slot.conn->close_reason()) {
        ready = *slot.conn;
      } else if (slot.dial && slot.dial->result) {
        ready = *slot.dial->result;
      } else {
        if (!slot.dial) {
          slot.dial = std::make_shared<Dial>();
          mine = true;
        }
        dial = slot.dial;
        seen = dial->done.epoch();
      }
    });
    if (ready) co_return std::move(*ready);
    if (mine) co_return co_await run_dial(key, std::move(dial));
    if (!co_await dial->done.wait_past(seen)) co_return vz::unexpected(NetError::closed());
    std::optional<ConnResult> shared = connections_.with([&](Slots&) { return dial->result; });
    if (shared) co_return std::move(*shared);
    // The dialer was cancelled before its dial ended: try again, perhaps as the dialer.
  }
}

asio::awaitable<P2pTransport::ConnResult> P2pTransport::run_dial(Key key, std::shared_ptr<Dial> dial) {
  // Also when this coroutine is cancelled midway: the slot lets go of the dial (unless a newer
  // one took its place) and the waiters wake, to share the result or to dial again.
  struct Finish {
    P2pTransport* self;
    const Key& key;
    const std::shared_ptr<Dial>& dial;
    ~Finish() {
      self->connections_.with([&](Slots& m) {
        auto it = m.find(key);
        if (it == m.end() || it->second.dial != dial) return;
        it->second.dial.reset();
        drop_if_empty(m, it);
      });
      dial->done.bump();
    }
  } finish{this, key, dial};
  std::string alpn(proto_identifier(key.second));
  auto c = co_await endpoint_->connect(key.first, std::move(alpn));
  ConnResult r = c ? ConnResult(std::move(*c)) : ConnResult(vz::unexpected(NetError::unreachable()));
  connections_.with([&](Slots& m) {
    dial->result = r;
    // Replacing a connection releases it; streams already open on it keep it alive.
    if (r) m[key].conn = *r;
  });
  co_return r;
}

void P2pTransport::drop_if_empty(Slots& m, Slots::iterator it) {
  if (!it->second.conn && !it->second.dial) m.erase(it);
}

asio::awaitable<vz::Result<Stream, NetError>> P2pTransport::open(DeviceId peer, Proto proto) {
  auto c = co_await connection(peer, proto);
  if (!c) co_return vz::unexpected(std::move(c).error());
  auto s = co_await c->open_stream();
  if (!s) {
    // Only the connection that failed leaves the cache, never one that replaced it meanwhile.
    connections_.with([&](Slots& m) {
      auto it = m.find(Key{peer, proto});
      if (it == m.end() || it->second.conn != *c) return;
      it->second.conn.reset();
      drop_if_empty(m, it);
    });
    co_return vz::unexpected(NetError::closed());
  }
  co_return std::move(*s);
}

asio::awaitable<std::optional<Incoming>> P2pTransport::accept() {
  auto guard = co_await incoming_mu_.lock();
  if (!guard) co_return std::nullopt;
  auto v = co_await incoming_.recv();
  if (!v) co_return std::nullopt;
  co_return std::move(*v);
}

PathKind P2pTransport::path(const DeviceId& peer) const {
  return connections_.with([&](const Slots& m) {
    for (const auto& [key, slot] : m) {
      if (key.first == peer && slot.conn && !slot.conn->close_reason()) return PathKind::Direct;
    }
    return PathKind::None;
  });
}

std::vector<std::string> P2pTransport::address_hints() const {
  std::vector<std::string> out;
  for (const auto& ep : endpoint_->bound_addresses()) out.push_back(hint_text(ep));
  return out;
}

void P2pTransport::add_address_hint(const DeviceId& peer, std::string_view hint) {
  auto addr = parse_socket_address(hint);
  if (!addr) return;
  if (!vz_crypto::public_key_valid(peer)) return;
  endpoint_->add_address(peer, *addr);
}

asio::awaitable<void> P2pTransport::close() {
  accept_task_.abort();
  co_await endpoint_->close();
}

std::optional<QuicConnection> P2pTransport::cached(const DeviceId& peer, Proto proto) const {
  return connections_.with([&](const Slots& m) -> std::optional<QuicConnection> {
    auto it = m.find(Key{peer, proto});
    if (it == m.end()) return std::nullopt;
    return it->second.conn;
  });
}

asio::awaitable<std::size_t> P2pTransport::connection_count() { co_return co_await endpoint_->connection_count(); }

}  // namespace vz_net
