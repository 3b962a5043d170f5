#pragma once
// Inside the QUIC endpoint: the endpoint core (sockets, connection-id routing, address book),
// connections (one ngtcp2_conn and one GnuTLS session each) and stream buffers. Everything here
// runs on the endpoint's strand unless a comment says otherwise.
//
// Ownership: the core holds every live connection; a connection holds the core. The cycle ends
// when a connection is retired (closed, drained, timed out) or the endpoint closes. A
// connection's user handles and stream halves share one ConnUse; when it goes, the connection
// closes once its streams have delivered what they were sent.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vz/thread_annotations.hpp"
#include "vz_net/quic_endpoint.hpp"
#include "vz_net/quic_tls.hpp"
#include "vz_net/quic_udp.hpp"

namespace vz_net::quic {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kCidBytes = 18;
inline constexpr std::size_t kMaxUdpPayload = 1452;
// Streams the peer may open at first, and how many closed ones may be owed to it before a
// renewal of its limit goes out on its own. Owed streams are granted at once whenever the peer
// has no more than kStreamCreditBatch left, so it never waits for streams that were owed.
inline constexpr std::uint64_t kInitialPeerStreams = 100;
inline constexpr std::size_t kStreamCreditBatch = 16;
// The earliest a connection with nothing to send wakes for its timer (see Conn::arm_timer).
inline constexpr std::chrono::microseconds kIdleTimerSlack{1000};
// Packets with stream data taken in since the last packet out after which the connection
// writes at once even with nothing of its own to send (see Conn::after_rx).
inline constexpr std::uint32_t kAnswerRxAfter = 2;
// Flow-control credit returned by reads since the last packet out that makes a write pass of
// its own (see Conn::give_credit); well below the smallest window of 2 MiB.
inline constexpr std::size_t kCreditWriteBytes = 64 * 1024;
// A writer waits while this much of its stream's data is unacknowledged.
inline constexpr std::uint64_t kMaxUnackedPerStream = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPendingAccepts = 256;
// Datagrams taken in per system call, and the room for each (a coalesced one is up to 64 KiB).
inline constexpr std::size_t kRecvBatch = 8;
inline constexpr std::size_t kRecvSlot = 65536;
inline constexpr std::size_t kMaxAddressesPerPeer = 8;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Runs `op` on `strand` and resumes the caller on its own executor. A cancellation of the
// caller is handed to the strand, where the operation's waits honour it.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cs.slot();
  if (slot.is_connected()) {
    auto forward = [sig, strand](asio::cancellation_type t) {
      asio::post(strand, [sig, t] { sig->emit(t); });
    };
    slot.assign(std::move(forward));
  }
  auto token = asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable);
  auto aw = asio::co_spawn(strand, std::move(op), token);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    if (slot.is_connected()) slot.clear();
  } else {
    T r = co_await std::move(aw);
    if (slot.is_connected()) slot.clear();
    co_return r;
  }
}

// Runs `fn` on `strand`: at once when the caller is on it already, else queued there.
template <class Fn>
void on_strand_now(const Strand& strand, Fn fn) {
  if (strand.running_in_this_thread()) {
    fn();
  } else {
    asio::post(strand, std::move(fn));
  }
}

// Work for the endpoint's strand that runs after the current piece of work, in order. In a turn
// of the strand that drains the queue (packets taken in), what that turn queues runs in it too:
// a reader woken by a packet, what it writes and the write pass that sends it follow the packet
// at once, where each went through the strand's queue, a turn of the io_context each and often a
// wake-up of its other thread. Outside such a turn the first piece queued starts a drain of its
// own on the strand. Used only on the strand.
class RunQueue : public std::enable_shared_from_this<RunQueue> {
 public:
  explicit RunQueue(const Strand& s) : strand_(s) {}
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  const Strand& strand() const { return strand_; }

  void defer(std::function<void()> fn) {
    const bool start = !draining_ && items_.empty();
    items_.push_back(std::move(fn));
    if (start) asio::defer(strand_, Drainer{shared_from_this()});
  }
  // Runs `work`, then what is queued, and what that queues, until nothing is left.
  template <class Fn>
  void run(Fn work) {
    if (draining_) {
      work();
      return;
    }
    draining_ = true;
    Finish finish{this};
    work();
    while (!items_.empty()) {
      std::function<void()> fn = std::move(items_.front());
      items_.pop_front();
      fn();
    }
  }

 private:
  // A queued drain. One destroyed unrun (its io_context went away) drops what is queued: the
  // pieces hold their connections, which hold the endpoint, which holds this queue.
  struct Drainer {
    explicit Drainer(std::shared_ptr<RunQueue> q) : queue(std::move(q)) {}
    Drainer(Drainer&&) = default;
    Drainer& operator=(Drainer&&) = default;
    ~Drainer() {
      if (queue) queue->items_.clear();
    }
    void operator()() {
      std::shared_ptr<RunQueue> q = std::move(queue);
      q->run([] {});
    }
    std::shared_ptr<RunQueue> queue;
  };

  // Ends a drain; one cut short by an exception leaves the rest to a drain of its own.
  struct Finish {
    RunQueue* queue;
    ~Finish() {
      queue->draining_ = false;
      if (!queue->items_.empty()) asio::defer(queue->strand_, Drainer{queue->shared_from_this()});
    }
  };

  Strand strand_;
  std::deque<std::function<void()>> items_;
  bool draining_ = false;
};

// A wake-up for coroutines on the strand: notify() wakes every current waiter, who re-check
// their condition. A cancelled wait ends at once, and the coroutine's next wait throws.
// A new wait leaves the others alone, so several waiters on one event do not keep waking each
// other. Waiters resume through the endpoint's run queue: a wake-up costs no system call (a timer
// cancelled to wake them cost one, and handed the waiter to another thread). Used only on the
// strand, notify() and cancellation included.
class StrandEvent {
 public:
  explicit StrandEvent(std::shared_ptr<RunQueue> q) : queue_(std::move(q)) {}
  ~StrandEvent() { notify(); }
  StrandEvent(const StrandEvent&) = delete;
  StrandEvent& operator=(const StrandEvent&) = delete;

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { add(std::move(handler)); }, asio::use_awaitable);
  }
  void notify() {
    std::vector<std::shared_ptr<Waiter>> woken;
    woken.swap(waiters_);
    for (const auto& w : woken) {
      if (w->slot.is_connected()) w->slot.clear();
      queue_->defer([w] { w->resume(); });
    }
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
    asio::cancellation_slot slot;
  };
  template <class Handler>
  struct WaiterFor : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, std::move(handler));
    }
    Handler handler;
    // A waiting coroutine keeps its context running, as a pending timer did.
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };

  template <class Handler>
  void add(Handler handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    waiters_.push_back(w);
    if (slot.is_connected()) {
      w->slot = slot;
      slot.assign([this, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        std::shared_ptr<Waiter> me = weak.lock();
        auto it = std::find(waiters_.begin(), waiters_.end(), me);
        if (!me || it == waiters_.end()) return;  // already woken
        waiters_.erase(it);
        // This handler is running: the slot is left to the waiter's resumption to clear.
        asio::defer(queue_->strand(), [me] { me->resume(); });
      });
    }
  }
  std::shared_ptr<RunQueue> queue_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct StreamState {
  explicit StreamState(const std::shared_ptr<RunQueue>& q, std::int64_t i) : id(i), rx_event(q), tx_event(q) {}
  std::int64_t id;
  // Receiving direction: data in order, as ngtcp2 delivers it.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_off = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::error_code rx_err;
  bool reader_gone = false;
  bool stop_sent = false;  // the peer was told (or is about to be told) to stop sending
  StrandEvent rx_event;
  // Sending direction: chunks from the oldest unacknowledged byte on.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;        // stream offset of tx.front()[0]
  std::uint64_t tx_end = 0;         // offset after the last queued byte
  std::uint64_t tx_written = 0;     // offset handed to ngtcp2
  std::uint64_t tx_acked = 0;
  std::size_t tx_idx = 0;           // chunk holding tx_written
  std::size_t tx_idx_off = 0;       // offset of tx_written in that chunk
  bool fin_requested = false;
  bool fin_written = false;
  std::error_code tx_err;
  // Set with tx_err; read from the writer's side, which then takes its writes to the strand.
  std::atomic<bool> tx_failed{false};
  std::uint64_t blocked_pass = 0;   // write pass in which ngtcp2 refused more data
  bool closed = false;
  StrandEvent tx_event;

  bool has_unsent() const { return tx_written < tx_end || (fin_requested && !fin_written); }
  bool delivered() const { return tx_acked >= tx_end; }
};

class EndpointCore;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Dead };

  Conn(std::shared_ptr<EndpointCore> ep, std::size_t sock, bool client);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Set-up; false with `err` filled when ngtcp2 or GnuTLS refuse.
  bool init_client(const SockAddr& local, const SockAddr& remote, const DeviceId& expected, const std::string& alpn,
                   std::string& err);
  bool init_server(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd, std::string& err);

  void on_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void write_pass();
  // After a batch of packets was taken in: writes unless all there is to send is a lone
  // acknowledgement, which then waits a little for company.
  void after_rx();
  bool nothing_in_flight();
  // A write pass after the current piece of work; with `next_turn`, in a later turn of the
  // strand, so that packets that arrived meanwhile are taken in first.
  void schedule_write(bool next_turn = false);
  void close(CloseReason::Kind kind, std::uint64_t code, std::string_view reason);
  // Marks the connection gone without a packet (endpoint closing after a close was sent).
  void retire(CloseReason reason);
  void on_user_gone();

  asio::awaitable<vz::Result<void, QuicError>> wait_established();
  asio::awaitable<std::optional<std::shared_ptr<StreamState>>> open_stream();
  // A new stream if one can be opened without waiting; nullptr otherwise, with `*blocked` true
  // when only the peer's stream limit stands in the way.
  std::shared_ptr<StreamState> try_open_stream(bool* blocked = nullptr);
  asio::awaitable<std::optional<std::shared_ptr<StreamState>>> accept_stream();
  // Fills `out` and takes along up to `extra_max` more bytes into `extra`, if all of `out`
  // already arrived; false (and nothing taken) otherwise.
  bool try_read(StreamState& s, std::span<std::uint8_t> out, std::vector<std::uint8_t>& extra, std::size_t extra_max);
  // Fills `out`; then moves up to `extra_max` bytes that already arrived into `*extra`.
  [[nodiscard]] asio::awaitable<std::error_code> read_exact(std::shared_ptr<StreamState> s, std::span<std::uint8_t> out,
                                              std::vector<std::uint8_t>* extra, std::size_t extra_max);
  [[nodiscard]] asio::awaitable<std::error_code> write_all(std::shared_ptr<StreamState> s, std::vector<std::uint8_t> data);
  // Queues bytes a writer gathered on its own side, without waiting for room (they are few).
  [[nodiscard]] std::error_code take_over(StreamState& s, std::vector<std::uint8_t> data);
  [[nodiscard]] asio::awaitable<std::error_code> flush(std::shared_ptr<StreamState> s);
  [[nodiscard]] asio::awaitable<std::error_code> shutdown_write(std::shared_ptr<StreamState> s);
  // Asks for the end of the stream's sending direction after what it was given; does not wait.
  void request_end(StreamState& s);
  // Runs `fn` and then what it queues for the endpoint's run queue (write passes, wake-ups) in
  // this turn of the strand.
  void run_in_turn(const std::function<void()>& fn);
  // `discarded`: the reader dropped bytes it had taken along but not handed out.
  void drop_reader(const std::shared_ptr<StreamState>& s, bool discarded);
  void drop_writer(const std::shared_ptr<StreamState>& s);
  bool has_undelivered() const;
  // Moves up to `max` bytes that already arrived on `s` to the end of `out`.
  void take_ahead(StreamState& s, std::vector<std::uint8_t>& out, std::size_t max);

  // The peer's address as the connection was set up with it (read-only afterwards).
  asio::ip::udp::endpoint remote_endpoint() const;

  std::optional<CloseReason> close_reason() const {
    vz::MutexLock g(close_mu_);
    return close_reason_;
  }

  State state() const { return state_; }
  std::size_t sock() const { return sock_; }
  const Strand& strand() const;

  // Filled once the handshake completed; read-only afterwards (safe from any thread).
  std::string alpn_;
  DeviceId remote_key_{};

  // ngtcp2 callbacks reach these.
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id);
  void on_write_refused(StreamState& s, int rv);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  void on_streams_credit() { state_event_.notify(); }
  ngtcp2_conn* raw() { return conn_; }

 private:
  void close_with(const ngtcp2_connection_close_error& ccerr, CloseReason why);
  void set_close_reason(CloseReason r);
  void enter_closing_period(State st);
  void fail_waiters();
  void arm_timer();
  void on_timer();
  void send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment);
  bool write_packets();
  void register_cid(const ngtcp2_cid& cid);
  std::shared_ptr<StreamState> next_sendable(std::uint64_t pass);
  void consume(StreamState& s, std::size_t n, bool fin);
  [[nodiscard]] std::error_code write_refused(const StreamState& s) const;
  void queue_tx(StreamState& s, std::vector<std::uint8_t> data);
  void give_credit(StreamState& s, std::size_t n);
  void owe_stream_credit();
  void maybe_pay_stream_credit();
  void pay_stream_credit();
  std::size_t take_rx(StreamState& s, std::uint8_t* out, std::size_t want);
  void maybe_close_idle();
  void give_up_writing(StreamState& s);
  void stop_peer(StreamState& s);
  void set_path(const SockAddr& local, const SockAddr& remote);

  std::shared_ptr<EndpointCore> ep_;
  std::size_t sock_;
  bool client_;
  State state_ = State::Handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  TlsConnRef tls_ref_;
  SockAddr local_, remote_;
  ngtcp2_path path_{};
  std::vector<std::string> cids_;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::set<std::int64_t> sendable_;  // streams with data or a FIN not yet handed to ngtcp2
  std::deque<std::shared_ptr<StreamState>> incoming_;
  StrandEvent state_event_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  Clock::time_point timer_at_{};
  std::uint64_t timer_gen_ = 0;
  bool write_scheduled_ = false;
  bool send_blocked_ = false;
  std::vector<std::uint8_t> blocked_buf_;
  std::size_t blocked_seg_ = 0;
  std::uint64_t pass_ = 0;
  std::uint32_t rx_unanswered_ = 0;  // packets with stream data since a packet last went out
  bool rx_data_ = false;             // the packet being read carried stream bytes
  std::size_t credit_unsent_ = 0;    // credit returned since a packet last went out
  // The peer's stream limit: streams granted so far, opened so far, and closed but not yet
  // granted again.
  std::uint64_t peer_streams_allowed_ = kInitialPeerStreams;
  std::uint64_t peer_streams_opened_ = 0;
  std::size_t streams_owed_ = 0;
  std::int64_t rr_after_ = -1;  // round-robin position among sending streams
  std::vector<std::uint8_t> close_pkt_;
  bool user_gone_ = false;
  mutable vz::Mutex close_mu_;
  std::optional<CloseReason> close_reason_ VZ_GUARDED_BY(close_mu_);
};

// Shared by a connection's user handles and stream halves.
struct ConnUse {
  explicit ConnUse(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  ~ConnUse();
  std::shared_ptr<Conn> conn;
};

struct UdpSocket {
  explicit UdpSocket(const Strand& s) : sock(s) {}
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint bound;
  SockAddr local;  // the bound address as a sockaddr
  bool wildcard = false;
  UdpCaps caps;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, std::unique_ptr<TlsIdentity> tls, std::vector<std::string> alpns,
               QuicOptions opts);
  ~EndpointCore();

  vz::Result<void, QuicError> open_socket(const asio::ip::udp::endpoint& at);
  void start();

  asio::awaitable<vz::Result<QuicConnection, QuicError>> connect(DeviceId peer, std::string alpn);
  asio::awaitable<std::optional<QuicConnection>> accept();
  asio::awaitable<void> close(bool graceful);
  void close_now(bool silently = false);

  void add_address(const DeviceId& peer, const asio::ip::udp::endpoint& addr);
  std::vector<asio::ip::udp::endpoint> addresses_of(const DeviceId& peer);

  // Connection-id routing and retirement, used by connections.
  void route(const std::string& cid, const std::shared_ptr<Conn>& c) { by_cid_[cid] = c; }
  void unroute(const std::string& cid) { by_cid_.erase(cid); }
  void forget(const std::shared_ptr<Conn>& c);

  QuicConnection hand_out(const std::shared_ptr<Conn>& c);
  std::size_t live_connections() const { return conns_.size(); }

  // Fixed once the endpoint is bound; the sockets and the send buffer belong to the strand.
  const Strand& strand() const { return strand_; }
  const std::shared_ptr<RunQueue>& run_queue() const { return run_queue_; }
  TlsIdentity& tls() const { return *tls_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  const QuicOptions& options() const { return opts_; }
  const std::vector<asio::ip::udp::endpoint>& bound() const { return bound_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  UdpSocket& socket(std::size_t i) { return *socks_[i]; }
  std::vector<std::uint8_t>& tx_buffer() { return txbuf_; }

 private:
  Strand strand_;
  std::shared_ptr<RunQueue> run_queue_;
  std::unique_ptr<TlsIdentity> tls_;
  std::vector<std::string> alpns_;
  QuicOptions opts_;
  std::vector<std::unique_ptr<UdpSocket>> socks_;
  std::vector<asio::ip::udp::endpoint> bound_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::vector<std::uint8_t> txbuf_;
  bool closing_ = false;
  bool closed_ = false;

  void start_reading(std::size_t i);
  void on_readable(std::size_t i);
  void read_packets(std::size_t i);
  void dispatch(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                std::size_t len, std::vector<std::shared_ptr<Conn>>& touched);
  std::shared_ptr<Conn> accept_initial(std::size_t i, const SockAddr& local, const SockAddr& remote,
                                       const std::uint8_t* data, std::size_t len);
  asio::awaitable<vz::Result<std::shared_ptr<Conn>, QuicError>> dial_one(DeviceId peer, const std::string& alpn,
                                                                         const asio::ip::udp::endpoint& addr);

  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Conn>> pending_;
  StrandEvent accept_event_;
  std::vector<std::uint8_t> rxbuf_;

  vz::Mutex book_mu_;  // "address book": held only for one lookup or update
  std::map<DeviceId, std::deque<asio::ip::udp::endpoint>> book_ VZ_GUARDED_BY(book_mu_);
};

}  // namespace vz_net::quic
