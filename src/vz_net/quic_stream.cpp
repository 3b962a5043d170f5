// Streams of one QUIC connection: buffers, flow-control credit, and the operations that user
// handles run on the endpoint's strand.
#include <algorithm>
#include <cstring>

#include "vz_net/quic_internal.hpp"

namespace vz_net::quic {

namespace {

constexpr std::size_t kRxBlockBytes = 64 * 1024;

[[nodiscard]] std::error_code conn_gone() { return std::make_error_code(std::errc::connection_aborted); }

}  // namespace

std::shared_ptr<StreamState> Conn::next_sendable(std::uint64_t pass) {
  if (sendable_.empty()) return nullptr;
  // A stream's first frame goes out before those of streams opened after it, so that the peer
  // meets the streams in the order they were opened.
  for (auto it = sendable_.begin(); it != sendable_.end();) {
    auto f = streams_.find(*it);
    if (f == streams_.end()) {
      it = sendable_.erase(it);  // closed meanwhile
      continue;
    }
    StreamState& s = *f->second;
    if (s.tx_written == 0 && !s.fin_written && s.blocked_pass != pass && !s.tx_err) return f->second;
    ++it;
  }
  // Round robin: start after the stream served last.
  auto start = sendable_.upper_bound(rr_after_);
  for (int round = 0; round < 2; ++round) {
    auto it = round == 0 ? start : sendable_.begin();
    auto end = round == 0 ? sendable_.end() : start;
    for (; it != end; ++it) {
      auto f = streams_.find(*it);
      StreamState& s = *f->second;  // the pass above dropped closed streams
      if (s.blocked_pass == pass || s.tx_err) continue;
      rr_after_ = s.id;
      return f->second;
    }
  }
  return nullptr;
}

void Conn::consume(StreamState& s, std::size_t n, bool fin) {
  s.tx_written += n;
  while (n > 0) {
    std::size_t left = s.tx[s.tx_idx].size() - s.tx_idx_off;
    std::size_t take = std::min(left, n);
    s.tx_idx_off += take;
    n -= take;
    if (s.tx_idx_off == s.tx[s.tx_idx].size()) {
      ++s.tx_idx;
      s.tx_idx_off = 0;
    }
  }
  if (fin && s.tx_written == s.tx_end) s.fin_written = true;
  if (!s.has_unsent()) sendable_.erase(s.id);
}

void Conn::owe_stream_credit() {
  // The library does not renew the peer's stream limit by itself. Granting each closed stream at
  // once costs a packet of its own per stream: owed streams go out with the next stream data
  // (write_pass), once a batch is owed, or as soon as the peer comes near its limit.
  ++streams_owed_;
  maybe_pay_stream_credit();
}

void Conn::maybe_pay_stream_credit() {
  if (streams_owed_ >= kStreamCreditBatch || peer_streams_allowed_ - peer_streams_opened_ <= kStreamCreditBatch) {
    pay_stream_credit();
  }
}

void Conn::pay_stream_credit() {
  if (streams_owed_ == 0) return;
  ngtcp2_conn_extend_max_streams_bidi(conn_, streams_owed_);
  peer_streams_allowed_ += streams_owed_;
  streams_owed_ = 0;
}

void Conn::give_credit(StreamState& s, std::size_t n) {
  if (n == 0 || (state_ != State::Handshaking && state_ != State::Established)) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // The library announces new credit only once half a window (a MiB or more) was consumed, so
  // a pass for every small read would only send a lone acknowledgement. Credit that adds up to
  // kCreditWriteBytes gets a pass; smaller amounts leave with the next packet.
  credit_unsent_ += n;
  if (credit_unsent_ >= kCreditWriteBytes) schedule_write();
}

int Conn::on_stream_open(std::int64_t id) {
  // Only the dialing side opens streams, and only bidirectional ones.
  if (client_ || !ngtcp2_is_bidi_stream(id)) return 0;
  ++peer_streams_opened_;
  maybe_pay_stream_credit();
  auto s = std::make_shared<StreamState>(ep_->run_queue(), id);
  streams_[id] = s;
  // Streams waiting to be accepted go out in the order the peer opened them, even when a lost
  // packet let a later stream's first frame overtake an earlier one's.
  auto at = std::find_if(incoming_.begin(), incoming_.end(), [id](const auto& o) { return o->id > id; });
  incoming_.insert(at, s);
  state_event_.notify();
  return 0;
}

int Conn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  // A bare end of stream asks for no answer of its own: its acknowledgement rides along with the
  // next packet or leaves with the timer (see after_rx).
  if (len > 0) rx_data_ = true;
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = *it->second;
  if (s.reader_gone) {
    // Nobody will read it: hand the credit straight back so the connection does not stall, and
    // tell the peer to stop sending (not from inside the library's callback).
    give_credit(s, len);
    if (len > 0 && !s.stop_sent) {
      s.stop_sent = true;
      asio::defer(ep_->strand(), [self = shared_from_this(), sp = it->second] { self->stop_peer(*sp); });
    }
  } else if (len > 0) {
    // Packets are small: gather them into blocks rather than one allocation each.
    if (s.rx.empty() || s.rx.back().capacity() - s.rx.back().size() < len) {
      s.rx.emplace_back();
      s.rx.back().reserve(std::max(len, kRxBlockBytes));
    }
    s.rx.back().insert(s.rx.back().end(), data, data + len);
    s.rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  s.rx_event.notify();
  return 0;
}

int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = *it->second;
  s.tx_acked = std::max(s.tx_acked, offset + len);
  while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= s.tx_acked) {
    s.tx_base += s.tx.front().size();
    s.tx.pop_front();
    if (s.tx_idx > 0) --s.tx_idx;
  }
  s.tx_event.notify();
  if (user_gone_) maybe_close_idle();
  return 0;
}

int Conn::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<StreamState> s = it->second;
  streams_.erase(it);
  sendable_.erase(id);
  s->closed = true;
  if (!s->rx_fin && !s->rx_err) s->rx_err = std::make_error_code(std::errc::connection_reset);
  // Unless this side's FIN was delivered, its direction ended by a reset (the peer stopped
  // reading, or reset the stream): every write from now on fails, including one waiting. A
  // stream whose data was all acknowledged when the reset completed is no exception.
  if (!(s->fin_written && s->delivered()) && !s->tx_err) {
    s->tx_err = std::make_error_code(std::errc::connection_reset);
    s->tx_failed = true;
  }
  s->rx_event.notify();
  s->tx_event.notify();
  if (!ngtcp2_conn_is_local_stream(conn_, id)) owe_stream_credit();
  if (user_gone_) maybe_close_idle();
  return 0;
}

int Conn::on_stream_reset(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->rx_err = std::make_error_code(std::errc::connection_reset);
  it->second->rx_event.notify();
  return 0;
}

void Conn::on_write_refused(StreamState& s, int rv) {
  // The peer asked this direction to stop (ngtcp2 then resets it by itself), or the stream is
  // gone: what is queued can no longer be delivered.
  s.tx_err = std::make_error_code(rv == NGTCP2_ERR_STREAM_SHUT_WR ? std::errc::broken_pipe : std::errc::connection_reset);
  s.tx_failed = true;
  sendable_.erase(s.id);
  s.tx_event.notify();
  if (user_gone_) maybe_close_idle();
}

bool Conn::has_undelivered() const {
  if (state_ != State::Handshaking && state_ != State::Established) return false;
  for (const auto& [id, s] : streams_) {
    if (!s->tx_err && (!s->delivered() || s->has_unsent())) return true;
  }
  return false;
}

void Conn::maybe_close_idle() {
  // Runs later: this may be reached from inside an ngtcp2 callback, where no packet may be
  // written.
  asio::post(ep_->strand(), [self = shared_from_this()] {
    if (!self->has_undelivered()) self->close(CloseReason::Kind::LocallyClosed, 0, "");
  });
}

void Conn::on_user_gone() {
  user_gone_ = true;
  maybe_close_idle();
}

asio::awaitable<vz::Result<void, QuicError>> Conn::wait_established() {
  for (;;) {
    if (state_ == State::Established) co_return vz::Result<void, QuicError>();
    if (state_ != State::Handshaking) {
      auto r = close_reason();
      co_return vz::unexpected(QuicError{r ? r->to_string() : "connection closed"});
    }
    co_await state_event_.wait();
  }
}

std::shared_ptr<StreamState> Conn::try_open_stream(bool* blocked) {
  if (blocked != nullptr) *blocked = false;
  if (state_ != State::Established) return nullptr;
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) {
    if (blocked != nullptr) *blocked = rv == NGTCP2_ERR_STREAM_ID_BLOCKED;
    return nullptr;
  }
  auto s = std::make_shared<StreamState>(ep_->run_queue(), id);
  streams_[id] = s;
  return s;
}

asio::awaitable<std::optional<std::shared_ptr<StreamState>>> Conn::open_stream() {
  for (;;) {
    bool blocked = false;
    if (std::shared_ptr<StreamState> s = try_open_stream(&blocked)) co_return s;
    if (!blocked) co_return std::nullopt;
    co_await state_event_.wait();  // until the peer allows more streams
  }
}

asio::awaitable<std::optional<std::shared_ptr<StreamState>>> Conn::accept_stream() {
  for (;;) {
    if (!incoming_.empty()) {
      auto s = incoming_.front();
      incoming_.pop_front();
      co_return s;
    }
    if (state_ != State::Established && state_ != State::Handshaking) co_return std::nullopt;
    co_await state_event_.wait();
  }
}

std::size_t Conn::take_rx(StreamState& s, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want && s.rx_bytes > 0) {
    std::vector<std::uint8_t>& front = s.rx.front();
    std::size_t n = std::min(front.size() - s.rx_front_off, want - got);
    std::memcpy(out + got, front.data() + s.rx_front_off, n);
    got += n;
    s.rx_front_off += n;
    s.rx_bytes -= n;
    if (s.rx_front_off == front.size()) {
      s.rx.pop_front();
      s.rx_front_off = 0;
    }
  }
  // Credit goes back only as the reader consumes, so a slow reader slows the peer down.
  give_credit(s, got);
  return got;
}

bool Conn::try_read(StreamState& s, std::span<std::uint8_t> out, std::vector<std::uint8_t>& extra,
                    std::size_t extra_max) {
  if (s.rx_bytes < out.size()) return false;
  take_rx(s, out.data(), out.size());
  take_ahead(s, extra, extra_max);
  return true;
}

asio::awaitable<std::error_code> Conn::read_exact(std::shared_ptr<StreamState> s, std::span<std::uint8_t> out,
                                                  std::vector<std::uint8_t>* extra, std::size_t extra_max) {
  std::size_t got = 0;
  for (;;) {
    got += take_rx(*s, out.data() + got, out.size() - got);
    if (got == out.size()) break;
    if (s->rx_err) co_return s->rx_err;
    if (s->rx_fin) co_return make_error_code(StreamErrc::unexpected_eof);
    if (state_ != State::Handshaking && state_ != State::Established) co_return conn_gone();
    co_await s->rx_event.wait();
  }
  // What already arrived beyond the request saves the next read a trip to the strand.
  if (extra != nullptr) take_ahead(*s, *extra, extra_max);
  co_return std::error_code();
}

void Conn::take_ahead(StreamState& s, std::vector<std::uint8_t>& out, std::size_t max) {
  if (s.rx_bytes == 0) return;
  std::size_t n = std::min(s.rx_bytes, max);
  std::size_t at = out.size();
  out.resize(at + n);
  take_rx(s, out.data() + at, n);
}

std::error_code Conn::write_refused(const StreamState& s) const {
  if (s.tx_err) return s.tx_err;
  if (s.fin_requested || s.closed) return std::make_error_code(std::errc::broken_pipe);
  if (state_ != State::Established) return conn_gone();
  return {};
}

void Conn::queue_tx(StreamState& s, std::vector<std::uint8_t> data) {
  if (data.empty()) return;
  s.tx_end += data.size();
  s.tx.push_back(std::move(data));
  sendable_.insert(s.id);
  schedule_write();
}

std::error_code Conn::take_over(StreamState& s, std::vector<std::uint8_t> data) {
  if (std::error_code ec = write_refused(s)) return ec;
  queue_tx(s, std::move(data));
  return {};
}

asio::awaitable<std::error_code> Conn::write_all(std::shared_ptr<StreamState> s, std::vector<std::uint8_t> data) {
  for (;;) {
    if (std::error_code ec = write_refused(*s)) co_return ec;
    // Bound what is kept for retransmission; one write may still exceed it.
    if (s->tx_end - s->tx_acked < kMaxUnackedPerStream) break;
    // A caller that stops waiting (its time limit passed) makes this wait, or the next one, throw.
    bool cut_off = false;
    try {
      co_await s->tx_event.wait();
    } catch (const std::system_error&) {
      cut_off = true;
    }
    if (cut_off) {
      give_up_writing(*s);
      co_return std::make_error_code(std::errc::operation_canceled);
    }
  }
  queue_tx(*s, std::move(data));
  co_return std::error_code();
}

asio::awaitable<std::error_code> Conn::flush(std::shared_ptr<StreamState> s) {
  if (s->tx_err) co_return s->tx_err;
  if (s->closed) co_return std::make_error_code(std::errc::broken_pipe);
  if (state_ != State::Established) co_return conn_gone();
  if (s->has_unsent()) schedule_write();
  co_return std::error_code();
}

void Conn::request_end(StreamState& s) {
  if (s.fin_requested || s.tx_err || s.closed) return;
  s.fin_requested = true;
  sendable_.insert(s.id);
  schedule_write();
}

void Conn::run_in_turn(const std::function<void()>& fn) { ep_->run_queue()->run(fn); }

asio::awaitable<std::error_code> Conn::shutdown_write(std::shared_ptr<StreamState> s) {
  request_end(*s);
  for (;;) {
    if (s->tx_err) co_return s->tx_err;
    if (s->closed || (s->fin_written && s->delivered())) co_return std::error_code();
    if (state_ != State::Established) co_return conn_gone();
    // As for a write: a caller that stops waiting for its end to be delivered gives the stream up.
    bool cut_off = false;
    try {
      co_await s->tx_event.wait();
    } catch (const std::system_error&) {
      cut_off = true;
    }
    if (cut_off) {
      give_up_writing(*s);
      co_return std::make_error_code(std::errc::operation_canceled);
    }
  }
}

void Conn::give_up_writing(StreamState& s) {
  // A writer that stopped waiting for room leaves the stream for good: what it never handed on is
  // dropped at once, the peer is told the direction was reset, and later writes fail.
  if (!s.tx_err) s.tx_err = std::make_error_code(std::errc::operation_canceled);
  s.tx_failed = true;
  sendable_.erase(s.id);
  while (s.tx.size() > s.tx_idx + 1) {
    s.tx_end -= s.tx.back().size();
    s.tx.pop_back();
  }
  if (!s.closed && (state_ == State::Handshaking || state_ == State::Established)) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, 0);
    schedule_write();
  }
  s.tx_event.notify();
  if (user_gone_) maybe_close_idle();
}

void Conn::stop_peer(StreamState& s) {
  if (s.rx_fin || s.rx_err || s.closed) return;
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  schedule_write();
}

void Conn::drop_writer(const std::shared_ptr<StreamState>& s) {
  // A writer dropped without shutdown still ends its direction after delivering its data.
  if (s->fin_requested || s->tx_err || s->closed) return;
  if (state_ != State::Handshaking && state_ != State::Established) return;
  s->fin_requested = true;
  sendable_.insert(s->id);
  schedule_write();
}

void Conn::drop_reader(const std::shared_ptr<StreamState>& s, bool discarded) {
  s->reader_gone = true;
  std::size_t buffered = s->rx_bytes;
  s->rx.clear();
  s->rx_bytes = 0;
  s->rx_front_off = 0;
  if (state_ != State::Handshaking && state_ != State::Established) return;
  // A reader that left data untaken stops the peer at once. One that took everything waits to
  // see whether more comes (on_stream_data): a peer that answered and is about to end its side
  // would otherwise meet a stop, reset its direction and fail to finish, at the cost of two more
  // packets per request and reply.
  if (buffered > 0 || discarded) {
    s->stop_sent = true;
    stop_peer(*s);
  }
  if (buffered > 0) {
    ngtcp2_conn_extend_max_offset(conn_, buffered);
    schedule_write();
  }
}

}  // namespace vz_net::quic
