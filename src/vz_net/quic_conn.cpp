// One QUIC connection: set-up, packets in and out, timers and closing.
#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>

#include "vz_net/quic_internal.hpp"

namespace vz_net::quic {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

Conn* self_of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->raw(); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_confirmed(); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return self_of(ud)->on_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self_of(ud)->on_acked(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self_of(ud)->on_stream_close(flags, id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_reset(id);
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return self_of(ud)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self_of(ud)->on_remove_cid(cid); }
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->on_streams_credit();
  return 0;
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) {
  self_of(ud)->schedule_write();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = handshake_confirmed_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  return cb;
}

ngtcp2_settings make_settings(const QuicOptions& o) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.max_window = 24 * kMiB;
  s.max_stream_window = 16 * kMiB;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.handshake_timeout = static_cast<ngtcp2_duration>(o.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  return s;
}

ngtcp2_transport_params make_params(const QuicOptions& o, bool client) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 2 * kMiB;
  p.initial_max_stream_data_bidi_remote = 2 * kMiB;
  p.initial_max_data = 8 * kMiB;
  // Only the dialing side opens streams.
  p.initial_max_streams_bidi = client ? 0 : kInitialPeerStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return p;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid c;
  c.datalen = kCidBytes;
  gnutls_rnd(GNUTLS_RND_RANDOM, c.data, kCidBytes);
  return c;
}

}  // namespace

}  // namespace vz_net::quic

namespace vz_net {

std::string CloseReason::to_string() const {
  std::string what;
  switch (kind) {
    case Kind::LocallyClosed: what = "closed by this side"; break;
    case Kind::ApplicationClosed: what = "closed by the peer"; break;
    case Kind::ConnectionClosed: what = "closed by the peer with a protocol error"; break;
    case Kind::TransportError: what = "protocol error"; break;
    case Kind::TimedOut: what = "timed out"; break;
    case Kind::EndpointClosed: what = "endpoint closed"; break;
  }
  if (code != 0) what += " (code " + std::to_string(code) + ")";
  if (!reason.empty()) what += ": " + reason;
  return what;
}

}  // namespace vz_net

namespace vz_net::quic {

Conn::Conn(std::shared_ptr<EndpointCore> ep, std::size_t sock, bool client)
    : ep_(std::move(ep)), sock_(sock), client_(client), state_event_(ep_->run_queue()), timer_(ep_->strand()) {
  tls_ref_.ref.get_conn = get_conn;
  tls_ref_.ref.user_data = this;
  tls_ref_.is_client = client;
}

Conn::~Conn() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

const Strand& Conn::strand() const { return ep_->strand(); }

void Conn::set_path(const SockAddr& local, const SockAddr& remote) {
  local_ = local;
  remote_ = remote;
  path_.local.addr = local_.sa();
  path_.local.addrlen = local_.len;
  path_.remote.addr = remote_.sa();
  path_.remote.addrlen = remote_.len;
}

asio::ip::udp::endpoint Conn::remote_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &remote_.ss, remote_.len);
  ep.resize(remote_.len);
  return ep;
}

bool Conn::init_client(const SockAddr& local, const SockAddr& remote, const DeviceId& expected,
                       const std::string& alpn, std::string& err) {
  set_path(local, remote);
  tls_ref_.expected = expected;
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb = make_callbacks(true);
  ngtcp2_settings st = make_settings(ep_->options());
  ngtcp2_transport_params tp = make_params(ep_->options(), true);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, this);
  if (rv != 0) {
    err = ngtcp2_strerror(rv);
    return false;
  }
  auto s = ep_->tls().client_session(&tls_ref_, alpn);
  if (!s) {
    err = s.error();
    return false;
  }
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(ep_->options().keep_alive.count()) * NGTCP2_MILLISECONDS);
  alpn_ = alpn;
  register_cid(scid);
  return true;
}

bool Conn::init_server(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd, std::string& err) {
  set_path(local, remote);
  ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb = make_callbacks(false);
  ngtcp2_settings st = make_settings(ep_->options());
  ngtcp2_transport_params tp = make_params(ep_->options(), false);
  tp.original_dcid = hd.dcid;
  if (ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, ep_->reset_secret().data(),
                                                    ep_->reset_secret().size(), &scid) == 0) {
    tp.stateless_reset_token_present = 1;
  }
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &st, &tp, nullptr, this);
  if (rv != 0) {
    err = ngtcp2_strerror(rv);
    return false;
  }
  auto s = ep_->tls().server_session(&tls_ref_, ep_->alpns());
  if (!s) {
    err = s.error();
    return false;
  }
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(ep_->options().keep_alive.count()) * NGTCP2_MILLISECONDS);
  register_cid(scid);
  register_cid(hd.dcid);  // the client's retransmitted Initials still carry it
  return true;
}

void Conn::register_cid(const ngtcp2_cid& cid) {
  std::string key(reinterpret_cast<const char*>(cid.data), cid.datalen);
  cids_.push_back(key);
  ep_->route(key, shared_from_this());
}

int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret().data(), ep_->reset_secret().size(),
                                                    cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  register_cid(*cid);
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  ep_->unroute(key);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
  return 0;
}

int Conn::on_handshake_completed() {
  std::string selected = selected_alpn(tls_);
  if (client_) {
    if (selected != alpn_) return NGTCP2_ERR_CALLBACK_FAILURE;
  } else {
    if (std::find(ep_->alpns().begin(), ep_->alpns().end(), selected) == ep_->alpns().end()) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    alpn_ = selected;
  }
  // The verification hook ran and accepted the key the peer then proved with CertificateVerify.
  if (!tls_ref_.proven) return NGTCP2_ERR_CALLBACK_FAILURE;
  remote_key_ = *tls_ref_.proven;
  if (!client_) {
    state_ = State::Established;
    state_event_.notify();
  }
  return 0;
}

int Conn::on_handshake_confirmed() {
  // A dialer counts as connected only now: before HANDSHAKE_DONE the acceptor may still refuse
  // this side's key.
  if (client_ && state_ == State::Handshaking) {
    state_ = State::Established;
    state_event_.notify();
  }
  return 0;
}

void Conn::on_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len) {
  if (state_ == State::Closing) {
    // The peer did not see our close yet.
    if (!close_pkt_.empty()) send_batch(close_pkt_.data(), close_pkt_.size(), 0);
    return;
  }
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const bool established = state_ == State::Established;
  rx_data_ = false;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.sa());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(remote.sa());
  path.remote.addrlen = remote.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  // What after_rx counts: packets with stream data for this side; packets of the handshake are
  // always answered at once.
  if (!established) {
    rx_unanswered_ = kAnswerRxAfter;
  } else if (rx_data_) {
    ++rx_unanswered_;
  }
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    CloseReason r;
    r.kind = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseReason::Kind::ApplicationClosed
                                                                           : CloseReason::Kind::ConnectionClosed;
    r.code = ce.error_code;
    if (ce.reason != nullptr) r.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    set_close_reason(std::move(r));
    enter_closing_period(State::Draining);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    retire({CloseReason::Kind::TransportError, 0, "connection dropped"});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text = ngtcp2_strerror(rv);
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    text = std::string("TLS handshake failed: ") + (name != nullptr ? name : "alert");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  close_with(ccerr, {CloseReason::Kind::TransportError, 0, text});
}

void Conn::close(CloseReason::Kind kind, std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(ccerr, {kind, code, std::string(reason)});
}

void Conn::close_with(const ngtcp2_connection_close_error& ccerr, CloseReason why) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  set_close_reason(std::move(why));
  if (n <= 0) {
    retire(*close_reason());
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  close_pkt_ = std::move(buf);
  send_batch(close_pkt_.data(), close_pkt_.size(), 0);
  enter_closing_period(State::Closing);
}

void Conn::set_close_reason(CloseReason r) {
  vz::MutexLock g(close_mu_);
  if (!close_reason_) close_reason_ = std::move(r);
}

void Conn::enter_closing_period(State st) {
  state_ = st;
  fail_waiters();
  // Stay for three probe timeouts so that late packets meet a closed connection, then go.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
  std::uint64_t gen = ++timer_gen_;
  timer_armed_ = false;
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  timer_.async_wait([self = shared_from_this(), gen](std::error_code) {
    if (gen != self->timer_gen_) return;
    self->retire(self->close_reason().value_or(CloseReason{}));
  });
}

void Conn::retire(CloseReason reason) {
  if (state_ == State::Dead) return;
  set_close_reason(std::move(reason));
  state_ = State::Dead;
  ++timer_gen_;
  timer_.cancel();
  for (const std::string& cid : cids_) ep_->unroute(cid);
  cids_.clear();
  fail_waiters();
  ep_->forget(shared_from_this());
}

void Conn::fail_waiters() {
  state_event_.notify();
  for (auto& [id, s] : streams_) {
    s->rx_event.notify();
    s->tx_event.notify();
  }
}

void Conn::arm_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  if (exp == UINT64_MAX) return;
  Clock::time_point at{std::chrono::nanoseconds(exp)};
  // With nothing waiting to be sent, what comes due is an acknowledgement the library holds
  // back for a fraction of the round trip (tens of microseconds on a fast path), the pacer's
  // next slot, a probe or a keep-alive: none needs a wake-up sooner than kIdleTimerSlack, and
  // an exchange that goes on meanwhile carries the acknowledgement along. Waking for each one
  // cost a timer move and a wake-up per packet. Data waiting to leave keeps the exact time
  // (pacing), and so does the handshake.
  if (state_ == State::Established && sendable_.empty()) at = std::max(at, Clock::now() + kIdleTimerSlack);
  // Moving a timer costs a system call; a late wake-up re-checks and waits again.
  if (timer_armed_ && at >= timer_at_) return;
  timer_armed_ = true;
  timer_at_ = at;
  std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](std::error_code) {
    if (gen != self->timer_gen_) return;
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void Conn::on_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    retire({CloseReason::Kind::TimedOut, 0, rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timeout"});
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    close_with(ccerr, {CloseReason::Kind::TransportError, 0, ngtcp2_strerror(rv)});
    return;
  }
  write_pass();
}

void Conn::schedule_write(bool next_turn) {
  if (write_scheduled_ || state_ == State::Dead) return;
  write_scheduled_ = true;
  auto pass = [self = shared_from_this()] { self->write_pass(); };
  if (next_turn) {
    asio::defer(ep_->strand(), std::move(pass));
  } else {
    ep_->run_queue()->defer(std::move(pass));
  }
}

void Conn::after_rx() {
  // The library acknowledges a packet at once when the one before it was not ack-eliciting,
  // which in a request/reply exchange is every packet: each side's lone acknowledgement makes
  // the other side's next packet look like a gap. A packet of its own for that costs both sides
  // a system call and a wake-up per packet. With nothing to send and fewer than kAnswerRxAfter
  // packets with stream data taken in since the last write, the acknowledgement waits instead:
  // the answer being written or the next request carries it, or the timer sends it within
  // kIdleTimerSlack (the peer allows 25 ms). A peer sending a stream of data is still
  // acknowledged every second packet, and with packets of this side in flight the pass runs at
  // once: what the packets taken in showed lost is sent again without delay.
  if (state_ == State::Established && sendable_.empty() && rx_unanswered_ < kAnswerRxAfter && nothing_in_flight()) {
    arm_timer();
    return;
  }
  write_pass();
}

bool Conn::nothing_in_flight() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.bytes_in_flight == 0;
}

void Conn::write_pass() {
  write_scheduled_ = false;
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (send_blocked_) return;
  if (!sendable_.empty()) pay_stream_credit();  // rides along with the data
  if (!write_packets()) return;
  // No pacing during the handshake. Before the first round trip is measured the pacer assumes
  // the initial 333 ms and spaces packets some 20 ms apart, so the dialer's last flight
  // (Certificate, CertificateVerify, Finished) would wait that long after its first Initial.
  // The handshake's few packets need no spacing; the bytes sent so far are still counted when
  // pacing starts.
  if (state_ == State::Established) ngtcp2_conn_update_pkt_tx_time(conn_, now_ts());
  arm_timer();
}

void Conn::send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  UdpSocket& us = ep_->socket(sock_);
  // While the socket is full a packet is dropped like one lost on the way; recovery resends it.
  if (!us.sock.is_open() || send_blocked_) return;
  const SockAddr* src = us.wildcard ? &local_ : nullptr;
  int err = send_datagrams(us.sock.native_handle(), us.caps, remote_, src, data, len, segment);
  if (err != EAGAIN && err != EWOULDBLOCK) return;  // other failures lose the packets; recovery resends
  // The socket buffer is full: keep the packets and continue when it drains.
  send_blocked_ = true;
  blocked_buf_.assign(data, data + len);
  blocked_seg_ = segment;
  us.sock.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->state_ == State::Dead) return;
    self->send_blocked_ = false;
    std::vector<std::uint8_t> pending = std::move(self->blocked_buf_);
    self->blocked_buf_.clear();
    self->send_batch(pending.data(), pending.size(), self->blocked_seg_);
    if (!self->send_blocked_) self->write_pass();
  });
}

bool Conn::write_packets() {
  std::vector<std::uint8_t>& buf = ep_->tx_buffer();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t per_batch = std::max<std::size_t>(1, std::min<std::size_t>(64000 / max_udp, buf.size() / max_udp));
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_pkts = std::max<std::size_t>(1, std::min<std::size_t>(quantum / max_udp, 64));
  UdpSocket& us = ep_->socket(sock_);
  const ngtcp2_tstamp ts = now_ts();
  ++pass_;
  std::size_t pos = 0, npkts = 0, seg = 0, total = 0;
  ngtcp2_pkt_info pi{};
  for (;;) {
    std::shared_ptr<StreamState> s = next_sendable(pass_);
    ngtcp2_vec iov[16];
    std::size_t niov = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
      sid = s->id;
      std::size_t idx = s->tx_idx, off = s->tx_idx_off;
      while (idx < s->tx.size() && niov < 16) {
        iov[niov].base = s->tx[idx].data() + off;
        iov[niov].len = s->tx[idx].size() - off;
        ++niov;
        ++idx;
        off = 0;
      }
      fin = s->fin_requested && idx == s->tx.size();
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf.data() + pos, max_udp, &ndatalen, flags, sid,
                                               iov, niov, ts);
    if (n < 0) {
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_pass = pass_;
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        on_write_refused(*s, static_cast<int>(n));
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        consume(*s, static_cast<std::size_t>(ndatalen), fin);
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      close_with(ccerr, {CloseReason::Kind::TransportError, 0, ngtcp2_strerror(static_cast<int>(n))});
      return false;
    }
    if (s && ndatalen >= 0) consume(*s, static_cast<std::size_t>(ndatalen), fin);
    if (n == 0) break;
    rx_unanswered_ = 0;
    credit_unsent_ = 0;
    const std::size_t sz = static_cast<std::size_t>(n);
    if (npkts > 0 && sz > seg) {
      // Offload needs equal segments with only the last one shorter: send what is batched and
      // start a new batch with this packet.
      send_batch(buf.data(), pos, seg);
      std::memmove(buf.data(), buf.data() + pos, sz);
      pos = 0;
      npkts = 0;
      if (send_blocked_) return true;  // this packet counts as lost; recovery resends its data
    }
    if (npkts == 0) seg = sz;
    pos += sz;
    ++npkts;
    ++total;
    if (sz < seg || npkts >= per_batch || !us.caps.gso) {
      send_batch(buf.data(), pos, seg);
      pos = 0;
      npkts = 0;
      if (send_blocked_) return true;
    }
    if (total >= max_pkts) {
      // A full burst: continue in a later pass, which the pacer may hold back, after the
      // acknowledgements that came meanwhile.
      schedule_write(true);
      break;
    }
  }
  if (pos > 0) send_batch(buf.data(), pos, seg);
  return true;
}

}  // namespace vz_net::quic
