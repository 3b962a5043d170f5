// The peer transport on loopback beside TLS 1.3 over TCP with GnuTLS and the same raw Ed25519
// keys (a baseline for this benchmark only), measured in the same run:
//   bulk:     one stream carrying 256 MiB        (MB/s, ratio quic/tls)
//   requests: 1,000 request/reply exchanges of 100 bytes on one connection (per second)
//   set-up:   median time to a usable connection (ms)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "vz_crypto/sign.hpp"
#include "vz_net/p2p_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vz_net::P2pTransport;
using vz_net::Proto;
using vz_net::Stream;

// An exact multiple of kChunk: the bulk loops on both sides count in whole chunks, 256 rounds of 1
// MiB, so a size that is not a multiple would make them move more than this figure while the rates
// still divide by it.
constexpr std::size_t kBulkBytes = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr int kRequests = 1000;
constexpr std::size_t kRequestBytes = 100;
constexpr int kSetups = 40;

// A seed of 32 equal bytes, so identities repeat from run to run. The two ends need different
// fills: here 1 is the dialling side and 2 the accepting side, for QUIC and TLS alike.
vz::Secret<32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return vz::Secret<32>(std::move(a));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because callers go on appending to their own vector. With an even count it picks
// the upper of the two middle values: 40 samples give index 20 of the sorted list. The vector must
// not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------- QUIC through P2pTransport ----------

class Loop {
 public:
  // The guard counts as outstanding work, so run() does not return on either thread while no
  // coroutine is queued yet.
  Loop() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Dropping the guard lets run() return once the remaining work is done; joining first would wait
  // forever. Transports should be closed by then, as their pending operations may keep the context
  // busy.
  ~Loop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // Blocks the calling thread until the coroutine ends and rethrows its exception. Calling it
    // from one of the loop's own threads would take away a thread that the coroutine may need.
    return asio::co_spawn(ioc_, std::move(aw), asio::use_future).get();
  }
  asio::any_io_executor ex() { return ioc_.get_executor(); }

 private:
  // Declared first because the guard is built from it, and members are destroyed in reverse order,
  // so the context outlives both guard and threads.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using Ptr = std::shared_ptr<P2pTransport>;

asio::awaitable<Ptr> bind(asio::any_io_executor ex, std::uint8_t fill) {
  auto t = co_await P2pTransport::bind(ex, seed(fill), false);
  if (!t) std::abort();
  co_return *t;
}

asio::awaitable<int> close_all(Ptr a, Ptr b) {
  co_await a->close();
  co_await b->close();
  co_return 0;
}

asio::awaitable<void> bulk_receiver(Ptr b) {
  auto in = co_await b->accept();
  if (!in) std::abort();
  std::vector<std::uint8_t> buf(kChunk);
  // One buffer is reused for every chunk. read_exact yields an error that tests true on failure,
  // so a short transfer aborts the run instead of giving a false rate.
  for (std::size_t got = 0; got < kBulkBytes; got += kChunk) {
    if (co_await in->stream.reader().read_exact(buf)) std::abort();
  }
}

asio::awaitable<void> bulk_sender(Ptr a, Ptr b) {
  auto s = co_await a->open(b->device_id(), Proto::Chunk);
  if (!s) std::abort();
  for (std::size_t sent = 0; sent < kBulkBytes; sent += kChunk) {
    if (co_await s->writer().write_all(std::vector<std::uint8_t>(kChunk, 7))) std::abort();
  }
}

asio::awaitable<double> quic_bulk(Ptr a, Ptr b) {
  using namespace asio::experimental::awaitable_operators;
  auto t0 = Clock::now();
  // Both halves run at once and the wait ends when both are done, so the clock stops after the
  // last byte has been read, not merely handed to the stream.
  co_await (bulk_sender(a, b) && bulk_receiver(b));
  co_return seconds(Clock::now() - t0);
}

asio::awaitable<void> echo_one(vz_net::Incoming in) {
  auto f = co_await vz_net::read_frame(in.stream.reader());
  if (!f) std::abort();
  if (!co_await vz_net::write_frame(in.stream.writer(), *f)) std::abort();
  vz::ignore_error(co_await in.stream.finish(), "the transfer was already read whole");
}

// Like the node: every accepted stream is served by a task of its own.
asio::awaitable<void> echo_server(Ptr b, int n) {
  // The echo tasks are started on the executor this coroutine runs on, so they share the loop's
  // threads.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto in = co_await b->accept();
    if (!in) std::abort();
    // The stream is moved into the task, which then owns it. Nobody awaits the task, so its
    // completion handler is the one place where an exception can be noticed.
    asio::co_spawn(ex, echo_one(std::move(*in)), [](std::exception_ptr e) {
      if (e) std::abort();
    });
  }
}

// Opens a new stream for the exchange and returns only after the whole reply has been read. Calls
// made one after another therefore measure round trips, not how many requests can be in flight.
asio::awaitable<void> one_request(Ptr a, Ptr b) {
  std::vector<std::uint8_t> msg(kRequestBytes, 3);
  auto s = co_await a->open(b->device_id(), Proto::Sync);
  if (!s) std::abort();
  if (!co_await vz_net::write_frame(s->writer(), msg)) std::abort();
  if (!co_await vz_net::read_frame(s->reader())) std::abort();
}

// The time goes out through `dt` because joining two void coroutines with && yields no value. It
// covers the client's loop alone, not the server's winding down.
asio::awaitable<void> requests(Ptr a, Ptr b, double* dt) {
  co_await one_request(a, b);  // the connection exists before timing starts
  auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) co_await one_request(a, b);
  *dt = seconds(Clock::now() - t0);
}

asio::awaitable<double> quic_requests(Ptr a, Ptr b) {
  using namespace asio::experimental::awaitable_operators;
  double dt = 0;
  // The extra accept is for the untimed first request: 1 + 1,000 streams are opened, so the server
  // must take 1,001. One fewer would leave the last request without a reply.
  co_await (requests(a, b, &dt) && echo_server(b, kRequests + 1));
  co_return dt;
}

asio::awaitable<double> quic_setup(asio::any_io_executor ex) {
  std::vector<double> ms;
  for (int i = 0; i < kSetups; ++i) {
    // New transports in every round, so that no round finds a connection left by the one before.
    // Binding them and exchanging the address stay outside the clock.
    Ptr a = co_await bind(ex, 1);
    Ptr b = co_await bind(ex, 2);
    a->add_address_hint(b->device_id(), b->address_hints().at(0));
    auto t0 = Clock::now();
    auto c = co_await a->connection(b->device_id(), Proto::Sync);
    if (!c) std::abort();
    ms.push_back(seconds(Clock::now() - t0) * 1000);
    co_await a->close();
    co_await b->close();
  }
  co_return median(ms);
}

// ---------- TLS 1.3 over TCP, GnuTLS, raw public keys ----------

struct Tls {
  gnutls_certificate_credentials_t cred = nullptr;
  // Builds credentials holding one raw Ed25519 key pair and no X.509 certificate.
  Tls(std::uint8_t fill) {
    vz::Secret<32> s = seed(fill);
    auto pub = vz_crypto::signing_public(s);
    gnutls_privkey_t priv;
    gnutls_pubkey_t pk;
    gnutls_pcert_st pcert;
    gnutls_datum_t x{pub.data(), 32}, k{s.data(), 32};
    gnutls_privkey_init(&priv);
    // Ed25519 has a single public coordinate, hence the null second one.
    gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    gnutls_pubkey_init(&pk);
    gnutls_pubkey_import_privkey(pk, priv, 0, 0);
    gnutls_pcert_import_rawpk(&pcert, pk, 0);
    gnutls_certificate_allocate_credentials(&cred);
    // The credentials take over the private key and `pcert`, which in turn has taken over `pk`.
    // That is why none of them is released here and the destructor frees only `cred`.
    gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  }
  ~Tls() { gnutls_certificate_free_credentials(cred); }
};

// Each -ALL clears a category and the entry after it adds back a single choice, so a handshake
// either uses exactly this version, cipher, signature and key type or fails and aborts the run.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// Runs the handshake to its end on a blocking socket. Both ends must be in this function at the
// same time, so the callers put the server on a thread of its own.
gnutls_session_t tls_session(Tls& id, int fd, bool server) {
  gnutls_session_t s;
  // Raw public keys have to be enabled when the session is created; the priority string alone does
  // not turn them on.
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, kPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.cred);
  // Makes the client present its key too, so the handshake includes a signature from both ends.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rv;
  // Non-fatal results, such as an interrupted call, mean the handshake can go on, so it is called
  // again.
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  if (rv < 0) std::abort();
  return s;
}

struct TcpPair {
  int listener = -1, port = 0;
  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname below reads back
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 16);
    socklen_t l = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~TcpPair() { ::close(listener); }
  // Can connect before take() has been called, since the listening socket queues the connection in
  // its backlog.
  int dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // Without this, small messages could be held back to be merged with later ones, which would
    // distort the request and reply times.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  int take() const {
    int fd = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
};

// One call sends at most one TLS record, 16 KiB of data by default, so a 1 MiB chunk takes about
// 64 rounds.
void send_all(gnutls_session_t s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = gnutls_record_send(s, p, n);
    if (w < 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void recv_all(gnutls_session_t s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = gnutls_record_recv(s, p, n);
    // Zero means the peer has closed the connection; as bytes are still owed here, that counts as
    // a failure too.
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Runs `server` on a thread and `client` here, over one TLS connection; the client's time.
template <class S, class C>
double tls_exchange(S server, C client) {
  // Declared before the thread, which uses them by reference, and still alive when it is joined.
  Tls sid(2), cid(1);
  TcpPair tcp;
  std::thread srv([&] {
    int fd = tcp.take();
    gnutls_session_t s = tls_session(sid, fd, true);
    server(s);
    gnutls_deinit(s);
    ::close(fd);
  });
  int fd = tcp.dial();
  gnutls_session_t c = tls_session(cid, fd, false);
  // Starts after the client's handshake. `client` has to wait for something from the server before
  // it returns, or the time would leave out data still on its way.
  auto t0 = Clock::now();
  client(c);
  double dt = seconds(Clock::now() - t0);
  // The client's session and socket stay open until the server is finished with the connection.
  srv.join();
  gnutls_deinit(c);
  ::close(fd);
  return dt;
}

double tls_bulk() {
  return tls_exchange(
      [](gnutls_session_t s) {
        std::vector<std::uint8_t> buf(kChunk);
        for (std::size_t got = 0; got < kBulkBytes; got += kChunk) recv_all(s, buf.data(), kChunk);
        // One byte sent back after everything has been read. Without it the client's clock would
        // stop while the last data still sat in socket buffers.
        std::uint8_t done = 1;
        send_all(s, &done, 1);
      },
      [](gnutls_session_t c) {
        std::vector<std::uint8_t> buf(kChunk, 7);
        for (std::size_t sent = 0; sent < kBulkBytes; sent += kChunk) send_all(c, buf.data(), kChunk);
        std::uint8_t done;
        recv_all(c, &done, 1);
      });
}

double tls_requests() {
  return tls_exchange(
      [](gnutls_session_t s) {
        std::vector<std::uint8_t> buf(kRequestBytes + 4);
        for (int i = 0; i < kRequests; ++i) {
          recv_all(s, buf.data(), buf.size());
          send_all(s, buf.data(), buf.size());
        }
      },
      [](gnutls_session_t c) {
        // Each message is 104 bytes (100 + 4) in both directions, and the next is sent only once
        // the whole echo is back.
        std::vector<std::uint8_t> buf(kRequestBytes + 4, 3);
        for (int i = 0; i < kRequests; ++i) {
          send_all(c, buf.data(), buf.size());
          recv_all(c, buf.data(), buf.size());
        }
      });
}

double tls_setup() {
  Tls sid(2), cid(1);
  TcpPair tcp;
  std::vector<double> ms;
  for (int i = 0; i < kSetups; ++i) {
    std::thread srv([&] {
      int fd = tcp.take();
      gnutls_session_t s = tls_session(sid, fd, true);
      gnutls_deinit(s);
      ::close(fd);
    });
    // The time covers the TCP connect and the client's side of the handshake. Listener and
    // credentials are shared by all rounds, so their cost is left out.
    auto t0 = Clock::now();
    int fd = tcp.dial();
    gnutls_session_t c = tls_session(cid, fd, false);
    ms.push_back(seconds(Clock::now() - t0) * 1000);
    // Joined in every round, so two server threads never wait on the listener together.
    srv.join();
    gnutls_deinit(c);
    ::close(fd);
  }
  return median(ms);
}

// ---------- benchmarks ----------

// Each figure is the median of the iterations so far (of 3 once the run ends), the ratio the
// median of the ratios measured together.
void BM_Bulk256MiB(benchmark::State& state) {
  std::vector<double> q, t, r;
  for (auto _ : state) {
    double quic;
    {
      // The inner block ends the loop and joins its threads before the TLS part starts, so the two
      // do not compete for the processor. `a` and `b` are declared after the loop and so let go
      // before it.
      Loop loop;
      Ptr a = loop.run(bind(loop.ex(), 1));
      Ptr b = loop.run(bind(loop.ex(), 2));
      a->add_address_hint(b->device_id(), b->address_hints().at(0));
      quic = loop.run(quic_bulk(a, b));
      loop.run(close_all(a, b));
    }
    double tls = tls_bulk();
    // Only the QUIC time becomes the benchmark's own time; the TLS figures appear in the counters
    // alone.
    state.SetIterationTime(quic);
    // Decimal megabytes: 268,435,456 bytes in 0.5 s give about 537 MB/s.
    q.push_back(kBulkBytes / quic / 1e6);
    t.push_back(kBulkBytes / tls / 1e6);
    // For equal work the ratio of rates is the inverse ratio of times: 0.20 s for TLS against 0.25
    // s for QUIC gives 0.8, and above 1 QUIC is faster.
    r.push_back(tls / quic);
    state.counters["quic_MBps"] = median(q);
    state.counters["tls_tcp_MBps"] = median(t);
    state.counters["ratio"] = median(r);
  }
}
BENCHMARK(BM_Bulk256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Requests1000(benchmark::State& state) {
  std::vector<double> q, t, r;
  for (auto _ : state) {
    double quic;
    {
      Loop loop;
      Ptr a = loop.run(bind(loop.ex(), 1));
      Ptr b = loop.run(bind(loop.ex(), 2));
      a->add_address_hint(b->device_id(), b->address_hints().at(0));
      quic = loop.run(quic_requests(a, b));
      loop.run(close_all(a, b));
    }
    double tls = tls_requests();
    state.SetIterationTime(quic);
    q.push_back(kRequests / quic);
    t.push_back(kRequests / tls);
    r.push_back(tls / quic);
    state.counters["quic_per_s"] = median(q);
    state.counters["tls_tcp_per_s"] = median(t);
    state.counters["ratio"] = median(r);
  }
}
BENCHMARK(BM_Requests1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ConnectionSetup(benchmark::State& state) {
  for (auto _ : state) {
    double quic;
    {
      Loop loop;
      quic = loop.run(quic_setup(loop.ex()));
    }
    double tls = tls_setup();
    // quic_setup returns milliseconds while the library expects seconds.
    state.SetIterationTime(quic / 1000);
    state.counters["quic_median_ms"] = quic;
    state.counters["tls_tcp_median_ms"] = tls;
  }
}
// A single iteration is enough because each already takes the median of kSetups connections.
BENCHMARK(BM_ConnectionSetup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The QUIC sender hands a fresh 1 MiB buffer to its stream for every MiB (the stream keeps it
  // until acknowledged) while the TLS baseline reuses one buffer. Keep freed memory in the heap
  // so that both measure the transport rather than the kernel handing out new pages.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is a mistyped or unknown
  // option and ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
