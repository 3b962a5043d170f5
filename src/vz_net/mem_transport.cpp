/*
 * Carries byte streams between devices inside one process, through queues in memory. A dial builds
 * two pipes, one per direction, puts one pair of ends in the peer's incoming queue and returns the
 * other. Readers and writers share a loop: note the pipe's change epoch, try the step, and wait
 * for a later epoch if it cannot finish. Streams own their pipes and the network keeps weak
 * references, through which unlinking or closing a device breaks what is still open. Pipes are
 * gathered under the network's lock and broken after it is released.
 */
#include "vz_net/mem_transport.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include <asio/ip/address.hpp>

#include "vz/fatal.hpp"

namespace vz_net {

namespace mem_detail {

// One direction of a stream: what the writer queued and the reader has not taken yet.
struct Pipe {
  explicit Pipe(std::size_t w) : window(w) {}

  // Limits when a write may start, not how much it may add. With a window of 4 and 3 bytes unread,
  // a write of 10 is taken whole and leaves 13 unread; the next one waits until fewer than 4
  // remain.
  const std::size_t window;
  vz::Mutex mu;  // a leaf
  std::deque<std::vector<std::uint8_t>> chunks VZ_GUARDED_BY(mu);
  std::size_t front_off VZ_GUARDED_BY(mu) = 0;  // bytes of chunks.front() already read
  std::size_t unread VZ_GUARDED_BY(mu) = 0;
  bool fin VZ_GUARDED_BY(mu) = false;          // the writer ended the direction
  bool reader_gone VZ_GUARDED_BY(mu) = false;  // the reader was dropped
  bool discarded VZ_GUARDED_BY(mu) = false;    // ... with bytes still unread
  std::error_code broken VZ_GUARDED_BY(mu);    // the stream broke: the reader gets this after what is queued
  // Both ends wait on this one counter, so a wake-up says just that something changed and the
  // waiter must try again. It is bumped after mu is released, so a woken waiter does not run
  // straight into the lock.
  vz::detail::Changes changes;
};

}  // namespace mem_detail

namespace {

using mem_detail::Pipe;

std::error_code broken_pipe() { return std::make_error_code(std::errc::broken_pipe); }
std::error_code cancelled() { return std::make_error_code(std::errc::operation_canceled); }

// The first break wins and later ones change nothing. Queued chunks stay for the reader to drain,
// while the writer fails from now on.
void break_pipe(Pipe& p) {
  {
    vz::MutexLock g(p.mu);
    if (p.broken) return;
    p.broken = std::make_error_code(std::errc::connection_aborted);
  }
  p.changes.bump();
}

// The outcome of a write now, or nullopt while the reader holds a full window.
std::optional<std::error_code> try_write(Pipe& p, std::vector<std::uint8_t>& data) {
  {
    vz::MutexLock g(p.mu);
    // Failures are checked before the window, so a writer stuck on a full window ends when the
    // stream breaks or the reader leaves.
    if (p.broken) return p.broken;
    if (p.fin || p.reader_gone) return broken_pipe();
    if (p.unread >= p.window) return std::nullopt;
    // An empty write waits for room like any other, then succeeds without queuing a chunk or
    // waking anyone.
    if (data.empty()) return std::error_code();
    p.unread += data.size();
    // data is moved from just on this path. After nullopt it is intact, which lets write_all try
    // again with the same buffer.
    p.chunks.push_back(std::move(data));
  }
  p.changes.bump();
  return std::error_code();
}

// Ends the direction (once) and tells whether everything written has reached the reader's
// window; nullopt while it has not.
std::optional<std::error_code> try_shutdown(Pipe& p) {
  bool ended_now = false;
  std::optional<std::error_code> out;
  {
    vz::MutexLock g(p.mu);
    if (p.broken) return p.broken;
    // shutdown() calls this repeatedly while it waits, and just the call that sets fin announces
    // the end.
    if (!p.fin) ended_now = p.fin = true;
    if (p.reader_gone) {
      // A reader that left after taking everything counts as success; one that left bytes behind
      // does not.
      out = p.discarded ? broken_pipe() : std::error_code();
    } else if (p.unread <= p.window) {
      out = std::error_code();
    }
  }
  if (ended_now) p.changes.bump();
  return out;
}

// Written bytes are with the reader at once, so a flush only reports what was lost: a broken
// stream, or a reader that went away without taking everything.
std::error_code flush_state(Pipe& p) {
  vz::MutexLock g(p.mu);
  if (p.broken) return p.broken;
  if (p.reader_gone && p.discarded) return broken_pipe();
  return {};
}

// `done` has three states: nullopt means wait for more, an empty error code means the buffer was
// filled, and a set code means the read failed.
struct ReadStep {
  std::size_t taken = 0;
  std::optional<std::error_code> done;  // set when the read is over
};

// Copies what is queued into out[got..]; the read is over when `out` is full, or when nothing is
// left and the direction ended or broke.
ReadStep try_read(Pipe& p, std::span<std::uint8_t> out, std::size_t got) {
  ReadStep step;
  {
    vz::MutexLock g(p.mu);
    // One read may span chunks. With chunks of 3 and 5 bytes and room for 4, it takes 3, drops
    // that chunk, takes 1 more, and leaves front_off at 1 and unread at 4.
    while (got < out.size() && p.unread > 0) {
      std::vector<std::uint8_t>& front = p.chunks.front();
      const std::size_t n = std::min(front.size() - p.front_off, out.size() - got);
      std::memcpy(out.data() + got, front.data() + p.front_off, n);
      got += n;
      step.taken += n;
      p.front_off += n;
      p.unread -= n;
      if (p.front_off == front.size()) {
        p.chunks.pop_front();
        p.front_off = 0;
      }
    }
    // A full buffer is tested first, so a read that the queued bytes can satisfy succeeds even on
    // a broken or ended pipe, and a read of zero bytes finishes at once.
    if (got == out.size()) {
      step.done = std::error_code();
    } else if (p.broken) {
      step.done = p.broken;
    } else if (p.fin) {
      step.done = make_error_code(StreamErrc::unexpected_eof);
    }
  }
  if (step.taken > 0) p.changes.bump();  // room for a waiting writer
  return step;
}

class MemWriter final : public ByteWriter {
 public:
  explicit MemWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  // Dropping the writer ends the direction as shutdown() does, but without waiting for the window.
  // The reader still gets what is queued before the end of the stream.
  ~MemWriter() override {
    bool ended_now = false;
    {
      vz::MutexLock g(p_->mu);
      if (!p_->fin) ended_now = p_->fin = true;
    }
    if (ended_now) p_->changes.bump();
  }

  asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) override {
    // The running coroutine holds its own reference, so the pipe outlives a writer destroyed while
    // this is suspended.
    std::shared_ptr<Pipe> p = p_;
    for (;;) {
      // The epoch must be read before the attempt. A change that lands between the attempt and the
      // wait then already lies past `seen`; read afterwards, it would be missed and the writer
      // could sleep forever.
      const std::uint64_t seen = p->changes.epoch();
      if (auto r = try_write(*p, data)) co_return *r;
      auto op = p->changes.wait_past(seen);
      if (!co_await std::move(op)) co_return cancelled();
    }
  }

  asio::awaitable<std::error_code> flush() override { co_return flush_state(*p_); }

  // The first pass ends the direction, later passes wait until the unread bytes fit the window. If
  // the wait is cancelled, the direction stays ended.
  asio::awaitable<std::error_code> shutdown() override {
    std::shared_ptr<Pipe> p = p_;
    for (;;) {
      const std::uint64_t seen = p->changes.epoch();
      if (auto r = try_shutdown(*p)) co_return *r;
      auto op = p->changes.wait_past(seen);
      if (!co_await std::move(op)) co_return cancelled();
    }
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class MemReader final : public ByteReader {
 public:
  explicit MemReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~MemReader() override {
    std::deque<std::vector<std::uint8_t>> dropped;  // freed outside the lock
    {
      vz::MutexLock g(p_->mu);
      p_->reader_gone = true;
      // Must be read before unread is zeroed below, since shutdown and flush rely on it to report
      // lost bytes.
      p_->discarded = p_->unread > 0;
      dropped.swap(p_->chunks);
      p_->unread = 0;
      p_->front_off = 0;
    }
    p_->changes.bump();
  }

  // Progress is kept in `got` across waits. On an error or cancellation the bytes copied so far
  // have already left the pipe and cannot be read again.
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) override {
    std::shared_ptr<Pipe> p = p_;
    std::size_t got = 0;
    for (;;) {
      const std::uint64_t seen = p->changes.epoch();
      ReadStep step = try_read(*p, out, got);
      got += step.taken;
      if (step.done) co_return *step.done;
      auto op = p->changes.wait_past(seen);
      if (!co_await std::move(op)) co_return cancelled();
    }
  }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace

// ---- MemNetwork ----

MemNetwork::MemNetwork(MemNetworkOptions options) : options_(options) {
  // With a window of 0, unread >= window would hold even for an empty pipe and no write could ever
  // start.
  if (options_.window_bytes == 0) vz::fatal("mem network window of 0 bytes");
}

// add() calls shared_from_this(), so the network has to be owned by a shared_ptr.
std::shared_ptr<MemNetwork> MemNetwork::create(MemNetworkOptions options) {
  return std::make_shared<MemNetwork>(options);
}

// A device may be added again once its former transport has closed. It then keeps its address and
// its links, and just the transport and the incoming queue are new.
std::shared_ptr<MemTransport> MemNetwork::add(const DeviceId& device) {
  auto [tx, rx] = vz::unbounded_channel<Incoming>();
  vz::MutexLock g(mu_);
  Device& d = devices_[device];
  if (d.transport != nullptr) vz::fatal("mem network: device added twice");
  if (d.address.empty()) d.address = "127.0.0.1:" + std::to_string(next_port_++);
  auto t = std::make_shared<MemTransport>(shared_from_this(), device, d.address, std::move(rx));
  // A plain pointer, since the transport owns a reference to the network and a second owning one
  // would form a cycle. close_device clears it.
  d.transport = t.get();
  d.incoming.emplace(std::move(tx));
  return t;
}

// The caller holds mu_ and breaks the collected pipes after releasing it, because break_pipe takes
// each pipe's own lock and wakes its waiters.
template <class Pred>
void MemNetwork::break_locked(Pred hit, std::vector<std::shared_ptr<Pipe>>& broken) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (hit(*it)) {
      if (auto p = it->up.lock()) broken.push_back(std::move(p));
      if (auto p = it->down.lock()) broken.push_back(std::move(p));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void MemNetwork::link(const DeviceId& a, const DeviceId& b) {
  vz::MutexLock g(mu_);
  reach_.insert({a, b});
  reach_.insert({b, a});
}

void MemNetwork::unlink(const DeviceId& a, const DeviceId& b) {
  std::vector<std::shared_ptr<Pipe>> broken;
  {
    vz::MutexLock g(mu_);
    reach_.erase({a, b});
    reach_.erase({b, a});
    dialed_.erase({a, b});
    dialed_.erase({b, a});
    auto between = [&](const Connection& c) {
      return (c.dialer == a && c.acceptor == b) || (c.dialer == b && c.acceptor == a);
    };
    break_locked(between, broken);
  }
  for (const auto& p : broken) break_pipe(*p);
}

// Looks at links alone: a closed device can still be reachable here while open_from refuses it.
bool MemNetwork::reachable(const DeviceId& from, const DeviceId& to) const {
  vz::MutexLock g(mu_);
  return reach_.count({from, to}) > 0;
}

std::optional<std::string> MemNetwork::address_of(const DeviceId& device) const {
  vz::MutexLock g(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second.address;
}

vz::Result<Stream, NetError> MemNetwork::open_from(const DeviceId& from, const DeviceId& to, Proto proto) {
  vz::MutexLock g(mu_);
  auto self = devices_.find(from);
  auto peer = devices_.find(to);
  if (self == devices_.end() || self->second.transport == nullptr || peer == devices_.end() ||
      peer->second.transport == nullptr || !peer->second.incoming || reach_.count({from, to}) == 0) {
    return vz::unexpected(NetError::unreachable());
  }
  // Entries whose two pipes are both gone are swept on each dial, so finished connections do not
  // pile up.
  std::erase_if(connections_, [](const Connection& c) { return c.up.expired() && c.down.expired(); });

  auto up = std::make_shared<Pipe>(options_.window_bytes);
  auto down = std::make_shared<Pipe>(options_.window_bytes);
  // The ends are crossed: the acceptor writes `down` and reads `up`, the dialer the reverse.
  Stream theirs(std::make_unique<MemWriter>(down), std::make_unique<MemReader>(up));
  if (!peer->second.incoming->send(Incoming{from, std::move(theirs), proto})) {
    return vz::unexpected(NetError::unreachable());
  }
  // Recorded under the same lock as the send, so an unlink or close cannot slip in between and
  // miss this connection.
  connections_.push_back(Connection{from, to, up, down});
  // One way only, so path() reports Direct to the side that dialed.
  dialed_.insert({from, to});
  return Stream(std::make_unique<MemWriter>(up), std::make_unique<MemReader>(down));
}

void MemNetwork::close_device(const DeviceId& device, const MemTransport* transport) {
  std::vector<std::shared_ptr<Pipe>> broken;
  std::optional<vz::UnboundedSender<Incoming>> incoming;
  {
    vz::MutexLock g(mu_);
    auto it = devices_.find(device);
    // The pointer comparison keeps a late close of an old transport from shutting down its
    // successor.
    if (it == devices_.end() || it->second.transport != transport) return;  // a newer transport's entry
    it->second.transport = nullptr;
    incoming.swap(it->second.incoming);
    std::erase_if(dialed_, [&](const Edge& e) { return e.first == device || e.second == device; });
    auto involved = [&](const Connection& c) { return c.dialer == device || c.acceptor == device; };
    break_locked(involved, broken);
  }
  if (incoming) incoming->close();  // what is queued is still accepted
  for (const auto& p : broken) break_pipe(*p);
}

bool MemNetwork::dialed(const DeviceId& from, const DeviceId& to) const {
  vz::MutexLock g(mu_);
  return dialed_.count({from, to}) > 0;
}

// Adds a link in one direction, and just if the address is the one `to` has now. A hint for a
// device not yet added has no effect here.
void MemNetwork::hint(const DeviceId& from, const DeviceId& to, const std::string& address) {
  vz::MutexLock g(mu_);
  auto it = devices_.find(to);
  if (it != devices_.end() && it->second.address == address) reach_.insert({from, to});
}

// ---- MemTransport ----

MemTransport::MemTransport(std::shared_ptr<MemNetwork> net, const DeviceId& device, std::string address,
                           vz::UnboundedReceiver<Incoming> incoming)
    : net_(std::move(net)), device_(device), address_(std::move(address)), incoming_(std::move(incoming)) {}

MemTransport::~MemTransport() { close_now(); }

bool MemTransport::is_closed() const {
  vz::MutexLock g(mu_);
  return closed_;
}

// Does not wait for the peer to accept: the stream is queued there, and the dialer can start
// writing into its window at once.
asio::awaitable<vz::Result<Stream, NetError>> MemTransport::open(DeviceId peer, Proto proto) {
  if (is_closed()) co_return vz::unexpected(NetError::unreachable());
  co_return net_->open_from(device_, peer, proto);
}

// The lock lets one caller at a time wait on the queue. After a close, dials already queued are
// still handed out before nullopt.
asio::awaitable<std::optional<Incoming>> MemTransport::accept() {
  auto lock_op = accept_mu_.lock();
  auto guard = co_await std::move(lock_op);
  if (!guard) co_return std::nullopt;
  auto recv_op = incoming_.recv();
  auto next = co_await std::move(recv_op);
  if (!next) co_return std::nullopt;
  co_return std::move(*next);
}

PathKind MemTransport::path(const DeviceId& peer) const {
  return net_->dialed(device_, peer) ? PathKind::Direct : PathKind::None;
}

// Hints are brought to canonical form because the network compares addresses as plain text. Text
// that does not parse is dropped silently.
void MemTransport::add_address_hint(const DeviceId& peer, std::string_view hint) {
  std::optional<std::string> address = canonical_socket_address(hint);
  if (!address) return;
  {
    vz::MutexLock g(mu_);
    hints_[peer].push_back(*address);
  }
  net_->hint(device_, peer, *address);
}

std::vector<std::string> MemTransport::hints_for(const DeviceId& peer) const {
  vz::MutexLock g(mu_);
  auto it = hints_.find(peer);
  return it == hints_.end() ? std::vector<std::string>{} : it->second;
}

asio::awaitable<void> MemTransport::close() {
  close_now();
  co_return;
}

// The first caller sets closed_ and goes on, later ones return, so close() followed by the
// destructor is fine. mu_ is released before the network takes its own lock, so the two are not
// held together.
void MemTransport::close_now() {
  {
    vz::MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  net_->close_device(device_, this);
}

// ---- Addresses ----

std::optional<std::string> canonical_socket_address(std::string_view text) {
  // The last colon separates the port, as an IPv6 host contains colons itself.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros pass, and 00080 comes out as 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;

  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    // Asio would accept a scope id after the percent sign, but it has meaning on one machine only.
    if (inner.find('%') != std::string::npos) return std::nullopt;
    asio::ip::address_v6 a = asio::ip::make_address_v6(inner, ec);
    if (ec) return std::nullopt;
    return "[" + a.to_string() + "]:" + std::to_string(port);
  }
  // Takes numeric IPv4 only, so host names and IPv6 without brackets fail here.
  asio::ip::address_v4 a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return a.to_string() + ":" + std::to_string(port);
}

}  // namespace vz_net
