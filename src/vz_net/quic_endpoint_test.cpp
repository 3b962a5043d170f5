// Two real QUIC endpoints on 127.0.0.1 in one process.
#include "vz_net/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "vz/rt/task.hpp"
#include "vz_net/quic_test_util.hpp"
#include "vz_net/quic_tls.hpp"

namespace vz_net {
namespace {

using testing::Loop;
using testing::seed;

const std::vector<std::string> kAlpns = {"vellozarn/pair/1", "vellozarn/sync/1", "vellozarn/chunk/1"};
const asio::ip::udp::endpoint kLoopback{asio::ip::address_v4::loopback(), 0};

std::shared_ptr<QuicEndpoint> bind_endpoint(Loop& loop, std::uint8_t fill, QuicOptions opts = {}) {
  auto ep = QuicEndpoint::bind(loop.executor(), seed(fill), kAlpns, {kLoopback}, opts);
  if (!ep) {
    ADD_FAILURE() << ep.error().text;
    std::abort();
  }
  return *ep;
}

struct Pair {
  explicit Pair(Loop& l) : loop(l), a(bind_endpoint(l, 1)), b(bind_endpoint(l, 2)) {
    a->add_address(b->public_key(), b->bound_addresses().at(0));
  }
  ~Pair() {
    loop.run(close_both(a, b));
  }
  static asio::awaitable<int> close_both(std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) {
    co_await a->close();
    co_await b->close();
    co_return 0;
  }
  Loop& loop;
  std::shared_ptr<QuicEndpoint> a, b;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + salt + (i >> 13));
  return v;
}

// Answers every stream of an accepted connection with its own frame, then ends the stream.
asio::awaitable<void> echo_streams(QuicConnection conn) {
  for (;;) {
    std::optional<Stream> s = co_await conn.accept_stream();
    if (!s) co_return;
    auto frame = co_await read_frame(s->reader());
    if (!frame) continue;
    auto w = co_await write_frame(s->writer(), *frame);
    if (!w) continue;
    vz::ignore_error(co_await s->finish(), "an echo that cannot finish only ends its stream");
  }
}

asio::awaitable<QuicConnection> accept_one(std::shared_ptr<QuicEndpoint> ep) {
  std::optional<QuicConnection> c = co_await ep->accept();
  EXPECT_TRUE(c.has_value());
  auto hs = co_await c->handshake();
  EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().text);
  co_return std::move(*c);
}

// Connects a to b and has `serve` answer b's side of the connection.
template <class Serve>
asio::awaitable<std::optional<QuicConnection>> served_connection(std::shared_ptr<QuicEndpoint> a,
                                                                 std::shared_ptr<QuicEndpoint> b, Serve serve) {
  auto c = co_await a->connect(b->public_key(), "vellozarn/sync/1");
  EXPECT_TRUE(c.has_value());
  if (!c) co_return std::nullopt;
  QuicConnection in = co_await accept_one(b);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve(in), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  co_return std::move(*c);
}

TEST(QuicEndpoint, HandshakeProvesBothKeysAndCarriesTheIdentifier) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    // The first connection pays for warming up; the second one shows the set-up cost.
    for (int round = 0; round < 2; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await a->connect(b->public_key(), "vellozarn/chunk/1");
      auto dt = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
      if (!c) co_return 1;
      std::printf("connection set-up %.2f ms\n", std::chrono::duration<double, std::milli>(dt).count());
      EXPECT_EQ(c->remote_key(), b->public_key());
      EXPECT_EQ(c->alpn(), "vellozarn/chunk/1");
      EXPECT_FALSE(c->close_reason().has_value());
      QuicConnection in = co_await accept_one(b);
      EXPECT_EQ(in.remote_key(), a->public_key());
      EXPECT_EQ(in.alpn(), "vellozarn/chunk/1");
    }
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

TEST(QuicEndpoint, RefusedHandshakes) {
  Loop loop;
  Pair p(loop);
  // A valid key that nobody at b's address holds.
  auto third = quic::TlsIdentity::create(seed(3));
  ASSERT_TRUE(third.has_value());
  const DeviceId stranger = (*third)->public_key();
  p.a->add_address(stranger, p.b->bound_addresses().at(0));
  struct Case {
    DeviceId dial;
    std::string alpn;
  };
  const std::vector<Case> cases = {{stranger, "vellozarn/sync/1"}, {p.b->public_key(), "vellozarn/sync/2"}};
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b, Case c) -> asio::awaitable<int> {
    auto r = co_await a->connect(c.dial, c.alpn);
    EXPECT_FALSE(r.has_value());
    // The acceptor saw the attempt, and it fails: no connection comes out of it.
    std::optional<QuicConnection> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    if (in) {
      auto hs = co_await in->handshake();
      EXPECT_FALSE(hs.has_value());
    }
    co_return 0;
  };
  for (const auto& c : cases) loop.run(body(p.a, p.b, c));
}

TEST(QuicEndpoint, ManyStreamsBeyondTheInitialLimitWithEndOfStream) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    auto c = co_await served_connection(a, b, echo_streams);
    if (!c) co_return 1;
    for (int i = 0; i < 130; ++i) {
      auto s = co_await c->open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return 1;
      auto msg = pattern(static_cast<std::size_t>(1 + i * 97), static_cast<std::uint8_t>(i));
      auto w = co_await write_frame(s->writer(), msg);
      EXPECT_TRUE(w.has_value());
      auto back = co_await read_frame(s->reader());
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_EQ(*back, msg);
      }
      // The server finished its side: the next read meets the end of the stream.
      auto more = co_await read_frame(s->reader());
      EXPECT_FALSE(more.has_value());
      if (!more) {
        EXPECT_EQ(more.error(), NetError::closed());
      }
    }
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

// Each stream served by a task of its own, as the node serves them: a frame of one byte is
// answered only when the dialer ends its side, any other frame at once.
asio::awaitable<void> serve_each_stream(QuicConnection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Stream> s = co_await conn.accept_stream();
    if (!s) co_return;
    auto one = [](Stream st) -> asio::awaitable<void> {
      auto frame = co_await read_frame(st.reader());
      if (!frame) co_return;
      if (frame->size() == 1) vz::ignore_error(co_await read_frame(st.reader()), "waits for the end only");
      if (!co_await write_frame(st.writer(), *frame)) co_return;
      vz::ignore_error(co_await st.finish(), "an echo that cannot finish only ends its stream");
    };
    asio::co_spawn(ex, one(std::move(*s)), [](std::exception_ptr e) {
      if (e) std::abort();
    });
  }
}

// The acceptor renews the dialer's stream limit as streams close, also when it has nothing to
// send that the renewal could travel with: after a run of answered streams, the dialer can
// open as many quiet streams at once as it was first allowed.
TEST(QuicEndpoint, StreamLimitIsRenewedWhileTheAcceptorSendsNothing) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    auto c = co_await served_connection(a, b, serve_each_stream);
    if (!c) co_return 1;
    for (int i = 0; i < 150; ++i) {
      auto s = co_await c->open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return 1;
      auto msg = pattern(40, static_cast<std::uint8_t>(i));
      auto w = co_await write_frame(s->writer(), msg);
      EXPECT_TRUE(w.has_value());
      auto back = co_await read_frame(s->reader());
      EXPECT_TRUE(back.has_value() && *back == msg) << "stream " << i;
    }
    std::vector<Stream> quiet;
    for (int i = 0; i < 100; ++i) {
      // A stall shows as a timeout here rather than as a hung test.
      auto s = co_await vz::with_timeout(std::chrono::seconds(10), c->open_stream());
      EXPECT_TRUE(s.has_value() && s->has_value()) << "quiet stream " << i;
      if (!s || !s->has_value()) co_return 1;
      auto w = co_await write_frame((**s).writer(), pattern(1, 0));
      EXPECT_TRUE(w.has_value());
      quiet.push_back(std::move(**s));
    }
    for (auto& s : quiet) {
      vz::ignore_error(co_await s.finish(), "the answer is read next");
      auto back = co_await read_frame(s.reader());
      EXPECT_TRUE(back.has_value());
    }
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

TEST(QuicEndpoint, LargestFramesBothWaysAndParallelStreams) {
  Loop loop;
  Pair p(loop);
  auto one = [](QuicConnection c, std::uint8_t salt) -> asio::awaitable<void> {
    auto s = co_await c.open_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto msg = pattern(kMaxFrameBytes, salt);
    auto w = co_await write_frame(s->writer(), msg);
    EXPECT_TRUE(w.has_value());
    auto back = co_await read_frame(s->reader());
    EXPECT_TRUE(back.has_value());
    if (back) {
      EXPECT_TRUE(*back == msg);
    }
  };
  auto body = [one](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await served_connection(a, b, echo_streams);
    if (!c) co_return 1;
    auto x = one(*c, 1);
    auto y = one(*c, 2);
    co_await (std::move(x) && std::move(y));
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

TEST(QuicEndpoint, DroppedWriterDeliversThenEnds) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    auto c = co_await a->connect(b->public_key(), "vellozarn/pair/1");
    EXPECT_TRUE(c.has_value());
    if (!c) co_return 1;
    QuicConnection in = co_await accept_one(b);
    auto msg = pattern(3 * 1024 * 1024, 9);
    {
      auto s = co_await c->open_stream();
      EXPECT_TRUE(s.has_value());
      auto w = co_await write_frame(s->writer(), msg);
      EXPECT_TRUE(w.has_value());
    }  // dropped at once, without finishing
    std::optional<Stream> s = co_await in.accept_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return 1;
    auto got = co_await read_frame(s->reader());
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    if (got) {
      EXPECT_TRUE(*got == msg);
    }
    auto end = co_await read_frame(s->reader());
    EXPECT_FALSE(end.has_value());
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

TEST(QuicEndpoint, CloseReasonReachesThePeer) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    auto c = co_await a->connect(b->public_key(), "vellozarn/sync/1");
    EXPECT_TRUE(c.has_value());
    if (!c) co_return 1;
    QuicConnection in = co_await accept_one(b);
    c->close(7, "bye");
    // The peer learns it: it hands out no further streams and reports why.
    std::optional<Stream> s = co_await in.accept_stream();
    EXPECT_FALSE(s.has_value());
    auto why = in.close_reason();
    EXPECT_TRUE(why.has_value());
    if (why) {
      EXPECT_EQ(why->kind, CloseReason::Kind::ApplicationClosed);
      EXPECT_EQ(why->code, 7u);
      EXPECT_EQ(why->reason, "bye");
    }
    EXPECT_TRUE(c->close_reason().has_value());
    auto again = co_await c->open_stream();
    EXPECT_FALSE(again.has_value());
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

// A peer that drops a stream with bytes it never read stops the writer: writing on at once
// meets the stop in flight; after a pause the stream has already closed with everything
// acknowledged, and writes must fail all the same instead of piling up. A peer that took
// everything before it left stops the writer only once more comes: ending the stream then
// succeeds.
TEST(QuicEndpoint, StoppedReaderBreaksTheWriter) {
  struct Case {
    bool peer_reads;
    int pause_ms;
    bool write_on;
  };
  for (const Case& c : {Case{false, 0, true}, Case{false, 300, true}, Case{true, 20, false}, Case{true, 20, true}}) {
    SCOPED_TRACE(::testing::Message() << c.peer_reads << " " << c.pause_ms << " " << c.write_on);
    Loop loop;
    Pair p(loop);
    auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b, Case c) -> asio::awaitable<int> {
      auto conn = co_await a->connect(b->public_key(), "vellozarn/sync/1");
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return 1;
      QuicConnection in = co_await accept_one(b);
      auto s = co_await conn->open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return 1;
      auto w = co_await write_frame(s->writer(), pattern(10, 1));
      EXPECT_TRUE(w.has_value());
      {
        std::optional<Stream> peer = co_await in.accept_stream();
        EXPECT_TRUE(peer.has_value());
        if (peer && c.peer_reads) {
          auto got = co_await read_frame(peer->reader());
          EXPECT_TRUE(got.has_value());
        }
      }  // the peer drops the stream
      // The pause lets the peer's leaving arrive first (without it, only sometimes).
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, std::chrono::milliseconds(c.pause_ms));
      co_await pause.async_wait(asio::use_awaitable);
      if (!c.write_on) {
        auto end = co_await vz::with_timeout(std::chrono::seconds(10), s->finish());
        EXPECT_TRUE(end.has_value() && end->has_value());
        co_return 0;
      }
      // Writes fail once the peer's stop arrives, and the failure maps to "connection closed".
      vz::Result<void, NetError> last;
      for (int i = 0; i < 2000 && last.has_value(); ++i) {
        last = co_await write_frame(s->writer(), pattern(64 * 1024, 2));
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(last.has_value());
      if (!last) {
        EXPECT_EQ(last.error(), NetError::closed());
      }
      co_return 0;
    };
    EXPECT_EQ(loop.run(body(p.a, p.b, c)), 0);
  }
}

// A stream from a to b that carried one 10-byte frame, which b's side has taken and not read.
struct Unread {
  QuicConnection out, in;
  Stream s, peer;
};
asio::awaitable<std::optional<Unread>> unread_stream(std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) {
  auto c = co_await a->connect(b->public_key(), "vellozarn/chunk/1");
  EXPECT_TRUE(c.has_value());
  if (!c) co_return std::nullopt;
  QuicConnection in = co_await accept_one(b);
  auto s = co_await c->open_stream();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return std::nullopt;
  auto w0 = co_await write_frame(s->writer(), pattern(10, 1));
  EXPECT_TRUE(w0.has_value());
  std::optional<Stream> peer = co_await in.accept_stream();
  EXPECT_TRUE(peer.has_value());
  if (!peer) co_return std::nullopt;
  co_return Unread{std::move(*c), std::move(in), std::move(*s), std::move(*peer)};
}

// A writer that stops waiting for a peer that reads nothing gives the stream up: the peer sees it
// reset after what it was sent, and later writes fail at once instead of queueing.
TEST(QuicEndpoint, AWriteItsCallerStopsWaitingForResetsTheStream) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    // The peer takes the stream and reads nothing: flow control soon holds the writer back.
    std::optional<Unread> u = co_await unread_stream(a, b);
    if (!u) co_return 1;
    Stream* s = &u->s;
    Stream* peer = &u->peer;
    bool cut = false;
    for (int i = 0; i < 64 && !cut; ++i) {
      auto w = co_await vz::with_timeout(std::chrono::milliseconds(200), write_frame(s->writer(), pattern(1 << 20, 2)));
      if (!w) cut = true;
      else EXPECT_TRUE(w->has_value());
    }
    EXPECT_TRUE(cut) << "no write was ever held back";
    auto later = co_await vz::with_timeout(std::chrono::seconds(5), write_frame(s->writer(), pattern(10, 3)));
    EXPECT_TRUE(later.has_value() && !later->has_value()) << "a write after giving up did not fail at once";
    // The peer reads what reached it, then the reset.
    vz::Result<std::vector<std::uint8_t>, NetError> r = co_await read_frame(peer->reader());
    while (r) r = co_await read_frame(peer->reader());
    EXPECT_EQ(r.error(), NetError::closed());
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

// The same for an end whose delivery the caller stops waiting for: the bytes still queued behind
// the peer's window are dropped and the peer sees a reset, not the whole frame and a clean end.
TEST(QuicEndpoint, AnEndItsCallerStopsWaitingForResetsTheStream) {
  Loop loop;
  Pair p(loop);
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    std::optional<Unread> u = co_await unread_stream(a, b);
    if (!u) co_return 1;
    Stream* s = &u->s;
    Stream* peer = &u->peer;
    // More than the peer's window, less than a write is ever held back for: queued at once.
    auto w1 = co_await vz::with_timeout(std::chrono::seconds(5), write_frame(s->writer(), pattern(4 << 20, 2)));
    EXPECT_TRUE(w1.has_value() && w1->has_value());
    auto end = co_await vz::with_timeout(std::chrono::milliseconds(200), s->finish());
    EXPECT_FALSE(end.has_value()) << "the end was delivered to a peer that reads nothing";
    std::size_t frames = 0;
    vz::Result<std::vector<std::uint8_t>, NetError> r = co_await read_frame(peer->reader());
    for (; r; r = co_await read_frame(peer->reader())) ++frames;
    EXPECT_EQ(frames, 1u) << "the frame queued behind the window still arrived";
    EXPECT_EQ(r.error(), NetError::closed());
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(p.a, p.b)), 0);
}

TEST(QuicEndpoint, VanishedPeerEndsByIdleTimeout) {
  Loop loop;
  QuicOptions quick;
  quick.idle_timeout = std::chrono::milliseconds(300);
  quick.keep_alive = std::chrono::milliseconds(100);
  auto a = bind_endpoint(loop, 1, quick);
  auto b = bind_endpoint(loop, 2, quick);
  a->add_address(b->public_key(), b->bound_addresses().at(0));
  auto body = [](std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) -> asio::awaitable<int> {
    auto c = co_await a->connect(b->public_key(), "vellozarn/sync/1");
    EXPECT_TRUE(c.has_value());
    if (!c) co_return 1;
    QuicConnection in = co_await accept_one(b);
    // Keep-alive holds a quiet connection open well past the idle timeout.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(c->close_reason().has_value());
    // The peer disappears without a word: its endpoint is dropped.
    b->drop_silently();
    auto s = co_await c->open_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return 1;
    vz::ignore_error(co_await write_frame(s->writer(), pattern(10, 1)), "the peer is gone; the read below tells");
    auto r = co_await read_frame(s->reader());
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), NetError::closed());
    }
    auto why = c->close_reason();
    EXPECT_TRUE(why.has_value());
    if (why) {
      EXPECT_EQ(why->kind, CloseReason::Kind::TimedOut);
    }
    co_await a->close();
    co_await b->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(a, b)), 0);
}

}  // namespace
}  // namespace vz_net
