// The endpoint: sockets, connection-id routing, dialing and accepting, the address book, close;
// and the public handles.
#include "vz_net/quic_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <gnutls/crypto.h>

#include "vz_net/quic_internal.hpp"

namespace vz_net {

namespace quic {

namespace {

SockAddr to_sockaddr(const asio::ip::udp::endpoint& ep) {
  SockAddr s;
  std::memcpy(&s.ss, ep.data(), ep.size());
  s.len = static_cast<socklen_t>(ep.size());
  return s;
}

void set_port(SockAddr& s, std::uint16_t port) {
  if (s.ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(s.sa())->sin_port = htons(port);
  if (s.ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(s.sa())->sin6_port = htons(port);
}

// Closes a dialed connection unless the dial hands it to a caller (a cancelled or failed dial).
struct CloseUnlessKept {
  std::shared_ptr<Conn> conn;
  ~CloseUnlessKept() {
    if (conn) conn->close(CloseReason::Kind::LocallyClosed, 0, "");
  }
};

// Small writes gather on the writer's side instead of each making a trip to the strand. What
// gathered goes to the stream ahead of the writer's next operation there (a larger write, the
// end, dropping the writer) or with one hand-over queued on the strand behind the writer's
// caller. A reply written and then ended thus leaves in one packet with its end, and a request
// followed by a read costs one trip to the strand instead of two. A hand-over queued by a writer
// off the strand sends at the end of its turn, and takes the end along when the writer asked for
// it meanwhile: the reply then leaves without waiting for the writer's own trip to the strand.
constexpr std::size_t kGatherBytes = 16 * 1024;

struct Gathered {
  vz::Mutex mu;
  std::vector<std::uint8_t> bytes VZ_GUARDED_BY(mu);
  bool handover_queued VZ_GUARDED_BY(mu) = false;
  bool end VZ_GUARDED_BY(mu) = false;  // the writer asked for the end of the stream
  // Why gathered bytes could not be handed over; every later write and the end report it.
  std::error_code err VZ_GUARDED_BY(mu);
};

// On the strand: gives the gathered bytes to the stream, behind what it was given before, and
// then the end of the stream if the writer asked for it.
[[nodiscard]] std::error_code hand_over(Conn& c, StreamState& s, Gathered& g) {
  std::vector<std::uint8_t> bytes;
  bool end = false;
  {
    vz::MutexLock l(g.mu);
    if (g.err) return g.err;
    bytes.swap(g.bytes);
    g.handover_queued = false;
    end = g.end;
  }
  if (!bytes.empty()) {
    std::error_code ec = c.take_over(s, std::move(bytes));
    if (ec) {
      vz::MutexLock l(g.mu);
      g.err = ec;
      return ec;
    }
  }
  if (end) c.request_end(s);
  return {};
}

asio::awaitable<std::error_code> write_after_gathered(std::shared_ptr<ConnUse> use, std::shared_ptr<StreamState> s,
                                                      std::shared_ptr<Gathered> g, std::vector<std::uint8_t> data) {
  if (std::error_code ec = hand_over(*use->conn, *s, *g)) co_return ec;
  co_return co_await use->conn->write_all(s, std::move(data));
}

asio::awaitable<std::error_code> shutdown_after_gathered(std::shared_ptr<ConnUse> use, std::shared_ptr<StreamState> s,
                                                         std::shared_ptr<Gathered> g) {
  if (std::error_code ec = hand_over(*use->conn, *s, *g)) co_return ec;
  co_return co_await use->conn->shutdown_write(s);
}

class QuicWriter : public ByteWriter {
 public:
  QuicWriter(std::shared_ptr<ConnUse> u, std::shared_ptr<StreamState> s)
      : use_(std::move(u)), s_(std::move(s)), gathered_(std::make_shared<Gathered>()) {}
  ~QuicWriter() override {
    auto use = use_;
    auto s = s_;
    auto g = gathered_;
    on_strand_now(use->conn->strand(), [use, s, g] {
      vz::ignore_error(hand_over(*use->conn, *s, *g), "the writer is gone; the peer sees the stream fail");
      use->conn->drop_writer(s);
    });
  }
  asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) override {
    // Once the stream or the connection failed, writes go to the strand, which says why.
    if (!ended_ && !data.empty() && data.size() <= kGatherBytes && !s_->tx_failed && !use_->conn->close_reason()) {
      bool gathered = false;
      bool queue = false;
      std::error_code failed;
      {
        vz::MutexLock l(gathered_->mu);
        if (gathered_->err) {
          failed = gathered_->err;
        } else if (gathered_->bytes.size() + data.size() <= kGatherBytes) {
          gathered_->bytes.insert(gathered_->bytes.end(), data.begin(), data.end());
          gathered = true;
          queue = !gathered_->handover_queued;
          gathered_->handover_queued = true;
        }
      }
      if (failed) co_return failed;
      if (gathered) {
        if (queue) {
          auto give = [use = use_, s = s_, g = gathered_] {
            vz::ignore_error(hand_over(*use->conn, *s, *g), "kept for the writer's next operation, which reports it");
          };
          // On the strand already (the caller was resumed there): the bytes join the stream now,
          // and the write pass that sends them is still queued behind the caller.
          if (use_->conn->strand().running_in_this_thread()) {
            give();
          } else {
            asio::defer(use_->conn->strand(), [c = use_->conn, give = std::move(give)] { c->run_in_turn(give); });
          }
        }
        co_return std::error_code();
      }
    }
    co_return co_await on_strand(use_->conn->strand(), write_after_gathered(use_, s_, gathered_, std::move(data)));
  }
  // Written data is already on its way (a write hands it over or queues its hand-over, which
  // schedules sending); a failure shows in the next write or in shutdown. Nothing to wait for,
  // so no trip to the strand.
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  asio::awaitable<std::error_code> shutdown() override {
    ended_ = true;
    {
      vz::MutexLock l(gathered_->mu);
      gathered_->end = true;  // a hand-over still queued takes the end along
    }
    return on_strand(use_->conn->strand(), shutdown_after_gathered(use_, s_, gathered_));
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::shared_ptr<StreamState> s_;
  std::shared_ptr<Gathered> gathered_;
  bool ended_ = false;  // after shutdown, writes go to the strand, which refuses them
};

// Bytes a reader takes along beyond what it asked for; bounded, so still a slow reader holds
// back the peer.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

class QuicReader : public ByteReader {
 public:
  QuicReader(std::shared_ptr<ConnUse> u, std::shared_ptr<StreamState> s, std::vector<std::uint8_t> ahead)
      : use_(std::move(u)), ahead_(std::move(ahead)), s_(std::move(s)) {}
  ~QuicReader() override {
    auto use = use_;
    auto s = s_;
    const bool discarded = ahead_off_ < ahead_.size();
    on_strand_now(use->conn->strand(), [use, s, discarded] { use->conn->drop_reader(s, discarded); });
  }
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) override {
    // Serve from what an earlier read brought along; go to the strand only for the rest.
    std::size_t have = std::min(ahead_.size() - ahead_off_, out.size());
    if (have > 0) std::memcpy(out.data(), ahead_.data() + ahead_off_, have);
    ahead_off_ += have;
    if (have == out.size()) co_return std::error_code();
    ahead_.clear();
    ahead_off_ = 0;
    // A caller resumed on the strand (by the data it waited for) takes what already arrived
    // there and then, without a trip.
    if (use_->conn->strand().running_in_this_thread() &&
        use_->conn->try_read(*s_, out.subspan(have), ahead_, kReadAheadBytes)) {
      co_return std::error_code();
    }
    co_return co_await on_strand(use_->conn->strand(),
                                 use_->conn->read_exact(s_, out.subspan(have), &ahead_, kReadAheadBytes));
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::vector<std::uint8_t> ahead_;
  std::size_t ahead_off_ = 0;
  std::shared_ptr<StreamState> s_;
};

Stream make_stream(const std::shared_ptr<ConnUse>& use, const std::shared_ptr<StreamState>& s,
                   std::vector<std::uint8_t> ahead = {}) {
  return Stream(std::make_unique<QuicWriter>(use, s), std::make_unique<QuicReader>(use, s, std::move(ahead)));
}

struct Accepted {
  std::shared_ptr<StreamState> s;
  std::vector<std::uint8_t> ahead;  // what arrived with the stream: its first read needs no trip
};

asio::awaitable<std::optional<Accepted>> accept_with_ahead(std::shared_ptr<Conn> c) {
  auto s = co_await c->accept_stream();
  if (!s) co_return std::nullopt;
  Accepted a{std::move(*s), {}};
  c->take_ahead(*a.s, a.ahead, kReadAheadBytes);
  co_return a;
}

}  // namespace

ConnUse::~ConnUse() {
  auto c = std::move(conn);
  asio::post(c->strand(), [c] { c->on_user_gone(); });
}

EndpointCore::EndpointCore(asio::any_io_executor ex, std::unique_ptr<TlsIdentity> tls, std::vector<std::string> alpns,
                           QuicOptions opts)
    : strand_(asio::make_strand(ex)),
      run_queue_(std::make_shared<RunQueue>(strand_)),
      tls_(std::move(tls)),
      alpns_(std::move(alpns)),
      opts_(opts),
      txbuf_(64 * kMaxUdpPayload),
      accept_event_(run_queue_),
      rxbuf_(kRecvBatch * kRecvSlot) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
}

EndpointCore::~EndpointCore() = default;

vz::Result<void, QuicError> EndpointCore::open_socket(const asio::ip::udp::endpoint& at) {
  auto us = std::make_unique<UdpSocket>(strand_);
  std::error_code ec;
  us->sock.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) us->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) us->sock.bind(at, ec);
  if (ec) return vz::unexpected(QuicError{"cannot bind " + at.address().to_string() + ":" +
                                          std::to_string(at.port()) + ": " + ec.message()});
  us->bound = us->sock.local_endpoint(ec);
  if (ec) return vz::unexpected(QuicError{ec.message()});
  us->wildcard = at.address().is_unspecified();
  us->caps = configure_udp_socket(us->sock.native_handle(), at.address().is_v6(), us->wildcard);
  if (us->wildcard && !us->caps.pktinfo) return vz::unexpected(QuicError{"packet information is not available"});
  us->local = to_sockaddr(us->bound);
  bound_.push_back(us->bound);
  socks_.push_back(std::move(us));
  return {};
}

void EndpointCore::start() {
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    asio::post(strand_, [self = shared_from_this(), i] { self->start_reading(i); });
  }
}

void EndpointCore::start_reading(std::size_t i) {
  if (closed_) return;
  socks_[i]->sock.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(), i](std::error_code ec) {
    if (ec || self->closed_) return;
    self->on_readable(i);
  });
}

void EndpointCore::on_readable(std::size_t i) {
  // What the packets wake (readers, writes, write passes) runs in this turn.
  run_queue_->run([this, i] { read_packets(i); });
}

void EndpointCore::read_packets(std::size_t i) {
  if (closed_) return;
  UdpSocket& us = *socks_[i];
  std::vector<std::shared_ptr<Conn>> touched;
  bool drained = false;
  std::array<RecvResult, kRecvBatch> got;
  // At most 64 datagrams per turn, as other work of the strand waits meanwhile.
  for (std::size_t taken = 0; taken < 64 && !closed_;) {
    int err = 0;
    const std::size_t n = recv_datagrams(us.sock.native_handle(), rxbuf_.data(), kRecvSlot, kRecvBatch, got.data(), &err);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      drained = true;
      break;
    }
    if (err != 0) {
      ++taken;  // an ICMP report for an earlier packet; nothing to do
      continue;
    }
    taken += n;
    for (std::size_t k = 0; k < n && !closed_; ++k) {
      const RecvResult& r = got[k];
      const std::uint8_t* data = rxbuf_.data() + k * kRecvSlot;
      SockAddr local = us.local;
      if (us.wildcard && r.has_local) {
        local = r.local;
        set_port(local, us.bound.port());
      }
      const std::size_t seg = r.segment > 0 ? r.segment : r.len;
      for (std::size_t off = 0; off < r.len; off += seg) {
        dispatch(i, local, r.remote, data + off, std::min(seg, r.len - off), touched);
      }
    }
    if (n < kRecvBatch) {
      drained = true;  // the socket had no more
      break;
    }
  }
  for (const auto& c : touched) c->after_rx();
  if (closed_) return;
  if (drained) {
    start_reading(i);
  } else {
    asio::post(strand_, [self = shared_from_this(), i] { self->on_readable(i); });
  }
}

void EndpointCore::dispatch(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                            std::size_t len, std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidBytes) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<Conn> c;
  if (auto it = by_cid_.find(key); it != by_cid_.end()) {
    c = it->second;
    c->on_packet(local, remote, data, len);
  } else if ((data[0] & 0x80) != 0) {
    c = accept_initial(i, local, remote, data, len);
  }
  if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

std::shared_ptr<Conn> EndpointCore::accept_initial(std::size_t i, const SockAddr& local, const SockAddr& remote,
                                                   const std::uint8_t* data, std::size_t len) {
  if (closing_ || pending_.size() >= kMaxPendingAccepts) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = std::make_shared<Conn>(shared_from_this(), i, false);
  std::string err;
  if (!c->init_server(local, remote, hd, err)) {
    c->retire({CloseReason::Kind::TransportError, 0, err});
    return nullptr;
  }
  conns_.push_back(c);
  pending_.push_back(c);
  accept_event_.notify();
  c->on_packet(local, remote, data, len);
  return c;
}

void EndpointCore::forget(const std::shared_ptr<Conn>& c) {
  conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
}

QuicConnection EndpointCore::hand_out(const std::shared_ptr<Conn>& c) {
  return QuicConnection(std::make_shared<ConnUse>(c));
}

void EndpointCore::add_address(const DeviceId& peer, const asio::ip::udp::endpoint& addr) {
  vz::MutexLock g(book_mu_);
  auto& list = book_[peer];
  list.erase(std::remove(list.begin(), list.end(), addr), list.end());
  list.push_front(addr);
  if (list.size() > kMaxAddressesPerPeer) list.pop_back();
}

std::vector<asio::ip::udp::endpoint> EndpointCore::addresses_of(const DeviceId& peer) {
  vz::MutexLock g(book_mu_);
  auto it = book_.find(peer);
  if (it == book_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

asio::awaitable<vz::Result<std::shared_ptr<Conn>, QuicError>> EndpointCore::dial_one(
    DeviceId peer, const std::string& alpn, const asio::ip::udp::endpoint& addr) {
  std::size_t idx = socks_.size();
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    if (socks_[i]->bound.address().is_v6() == addr.address().is_v6()) {
      idx = i;
      break;
    }
  }
  if (idx == socks_.size()) co_return vz::unexpected(QuicError{"no socket for the address family of the peer"});
  UdpSocket& us = *socks_[idx];
  SockAddr remote = to_sockaddr(addr);
  SockAddr local = us.local;
  if (us.wildcard) {
    if (!route_source(remote, local)) co_return vz::unexpected(QuicError{"no route to the peer"});
    set_port(local, us.bound.port());
  }
  auto c = std::make_shared<Conn>(shared_from_this(), idx, true);
  std::string err;
  if (!c->init_client(local, remote, peer, alpn, err)) {
    c->retire({CloseReason::Kind::TransportError, 0, err});
    co_return vz::unexpected(QuicError{err});
  }
  conns_.push_back(c);
  CloseUnlessKept guard{c};
  c->write_pass();
  auto r = co_await c->wait_established();
  if (!r) co_return vz::unexpected(std::move(r).error());
  guard.conn.reset();
  co_return c;
}

asio::awaitable<vz::Result<QuicConnection, QuicError>> EndpointCore::connect(DeviceId peer, std::string alpn) {
  if (closing_) co_return vz::unexpected(QuicError{"endpoint is closed"});
  std::vector<asio::ip::udp::endpoint> addrs = addresses_of(peer);
  if (addrs.empty()) co_return vz::unexpected(QuicError{"no address is known for the peer"});
  QuicError last{"no address is known for the peer"};
  for (const auto& a : addrs) {
    auto r = co_await dial_one(peer, alpn, a);
    if (r) co_return hand_out(*r);
    last = std::move(r).error();
    if (closing_) break;
  }
  co_return vz::unexpected(std::move(last));
}

asio::awaitable<std::optional<QuicConnection>> EndpointCore::accept() {
  for (;;) {
    if (closing_) co_return std::nullopt;
    if (!pending_.empty()) {
      auto c = pending_.front();
      pending_.pop_front();
      co_return hand_out(c);
    }
    co_await accept_event_.wait();
  }
}

asio::awaitable<void> EndpointCore::close(bool graceful) {
  if (closing_) {
    close_now();
    co_return;
  }
  closing_ = true;
  accept_event_.notify();
  if (graceful) {
    // Let streams deliver what they were given, for at most a second.
    asio::steady_timer t(strand_);
    const auto limit = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < limit &&
           std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->has_undelivered(); })) {
      t.expires_after(std::chrono::milliseconds(2));
      vz::ignore_error(co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)),
                       "a cancelled pause only ends the wait sooner");
    }
  }
  close_now();
}

void EndpointCore::close_now(bool silently) {
  closing_ = true;
  if (closed_) return;
  std::vector<std::shared_ptr<Conn>> all = conns_;
  for (const auto& c : all) {
    if (!silently) c->close(CloseReason::Kind::EndpointClosed, 0, "endpoint closed");
    c->retire({CloseReason::Kind::EndpointClosed, 0, "endpoint closed"});
  }
  closed_ = true;
  conns_.clear();
  pending_.clear();
  by_cid_.clear();
  for (auto& s : socks_) {
    std::error_code ec;
    s->sock.close(ec);
  }
  accept_event_.notify();
}

}  // namespace quic

// ---- public handles ----

const std::string& QuicConnection::alpn() const { return use_->conn->alpn_; }

const DeviceId& QuicConnection::remote_key() const { return use_->conn->remote_key_; }

asio::ip::udp::endpoint QuicConnection::remote_address() const { return use_->conn->remote_endpoint(); }

std::optional<CloseReason> QuicConnection::close_reason() const { return use_->conn->close_reason(); }

asio::awaitable<vz::Result<void, QuicError>> QuicConnection::handshake() const {
  auto use = use_;
  co_return co_await quic::on_strand(use->conn->strand(), use->conn->wait_established());
}

asio::awaitable<vz::Result<Stream, QuicError>> QuicConnection::open_stream() const {
  auto use = use_;
  // A caller resumed on the strand opens the stream there and then when the peer allows one.
  if (use->conn->strand().running_in_this_thread()) {
    if (std::shared_ptr<quic::StreamState> s = use->conn->try_open_stream()) co_return quic::make_stream(use, s);
  }
  auto s = co_await quic::on_strand(use->conn->strand(), use->conn->open_stream());
  if (!s) {
    auto r = use->conn->close_reason();
    co_return vz::unexpected(QuicError{r ? r->to_string() : "the connection refuses new streams"});
  }
  co_return quic::make_stream(use, *s);
}

asio::awaitable<std::optional<Stream>> QuicConnection::accept_stream() const {
  auto use = use_;
  auto a = co_await quic::on_strand(use->conn->strand(), quic::accept_with_ahead(use->conn));
  if (!a) co_return std::nullopt;
  co_return quic::make_stream(use, a->s, std::move(a->ahead));
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) const {
  auto c = use_->conn;
  std::string r(reason);
  asio::post(c->strand(), [c, code, r] { c->close(CloseReason::Kind::LocallyClosed, code, r); });
}

vz::Result<std::shared_ptr<QuicEndpoint>, QuicError> QuicEndpoint::bind(
    asio::any_io_executor ex, const vz::Secret<32>& seed, std::vector<std::string> alpns,
    const std::vector<asio::ip::udp::endpoint>& addrs, QuicOptions options) {
  auto tls = quic::TlsIdentity::create(seed);
  if (!tls) return vz::unexpected(QuicError{tls.error()});
  if (addrs.empty()) return vz::unexpected(QuicError{"no bind address"});
  auto core = std::make_shared<quic::EndpointCore>(ex, std::move(*tls), std::move(alpns), options);
  for (const auto& a : addrs) {
    auto r = core->open_socket(a);
    if (!r) return vz::unexpected(std::move(r).error());
  }
  core->start();
  return std::make_shared<QuicEndpoint>(core);
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<quic::EndpointCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() {
  auto core = core_;
  asio::post(core->strand(), [core] { core->close_now(); });
}

const DeviceId& QuicEndpoint::public_key() const { return core_->tls().public_key(); }

const std::vector<asio::ip::udp::endpoint>& QuicEndpoint::bound_addresses() const { return core_->bound(); }

void QuicEndpoint::add_address(const DeviceId& peer, const asio::ip::udp::endpoint& addr) {
  core_->add_address(peer, addr);
}

asio::awaitable<vz::Result<QuicConnection, QuicError>> QuicEndpoint::connect(DeviceId peer, std::string alpn) {
  auto core = core_;
  co_return co_await quic::on_strand(core->strand(), core->connect(peer, std::move(alpn)));
}

asio::awaitable<std::optional<QuicConnection>> QuicEndpoint::accept() {
  auto core = core_;
  co_return co_await quic::on_strand(core->strand(), core->accept());
}

asio::awaitable<void> QuicEndpoint::close() {
  auto core = core_;
  co_await quic::on_strand(core->strand(), core->close(true));
}

void QuicEndpoint::drop_silently() {
  auto core = core_;
  asio::post(core->strand(), [core] { core->close_now(true); });
}

asio::awaitable<std::size_t> QuicEndpoint::connection_count() {
  auto core = core_;
  auto count = [](std::shared_ptr<quic::EndpointCore> c) -> asio::awaitable<std::size_t> {
    co_return c->live_connections();
  };
  auto aw = count(core);
  co_return co_await quic::on_strand(core->strand(), std::move(aw));
}

}  // namespace vz_net
