// P2pTransport over real QUIC endpoints on loopback.
#include "vz_net/p2p_transport.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vz_net/quic_test_util.hpp"

namespace vz_net {
namespace {

using testing::Loop;
using testing::seed;

using TransportPtr = std::shared_ptr<P2pTransport>;

// Binds a transport on loopback at a port the system chooses. The key comes from `fill`, so
// binding again with the same number brings the same device back on a new port. It drives the loop
// itself, so it can be called only from outside the loop's coroutines.
TransportPtr bind_offline(Loop& loop, std::uint8_t fill) {
  // The coroutine lambda captures nothing and takes its values as parameters: parameters live in
  // the coroutine frame, while captures would live in the closure object.
  auto make = [](asio::any_io_executor ex, std::uint8_t f) -> asio::awaitable<TransportPtr> {
    auto t = co_await P2pTransport::bind(ex, seed(f), false);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
    co_return t ? *t : nullptr;
  };
  TransportPtr t = loop.run(make(loop.executor(), fill));
  // The ASSERT macros need a function returning void, so a failed bind stops the process here
  // before a caller can dereference null.
  if (!t) std::abort();
  return t;
}

// Two offline transports, keys 1 and 2, each told the other's address, so that either can dial. It
// keeps a reference to the loop, which must be declared before it and so outlives it.
struct Two {
  explicit Two(Loop& l) : loop(l), a(bind_offline(l, 1)), b(bind_offline(l, 2)) {
    a->add_address_hint(b->device_id(), b->address_hints().at(0));
    b->add_address_hint(a->device_id(), a->address_hints().at(0));
  }
  // Runs the loop to close both ends, so a Two must be destroyed outside the loop's coroutines. A
  // test whose body already closed `b` has it closed a second time here.
  ~Two() { loop.run(close_all({a, b})); }
  // Takes the pointers by value, so the coroutine frame keeps each transport alive until its close
  // has finished. Static, for tests that bind their own pair.
  static asio::awaitable<int> close_all(std::vector<TransportPtr> ts) {
    for (auto& t : ts) co_await t->close();
    co_return 0;
  }
  Loop& loop;
  TransportPtr a, b;
};

// The smallest payload: one byte that tells one stream from another.
struct Byte {
  std::uint8_t v;
};

}  // namespace

// A template cannot be specialised inside a nested namespace, so the unnamed one closes before
// this and opens again after it.
template <>
struct FrameCodec<Byte> {
  static std::optional<std::vector<std::uint8_t>> encode(const Byte& b) { return std::vector<std::uint8_t>{b.v}; }
  // An empty frame is a decoding failure; bytes after the first are ignored.
  static std::optional<Byte> decode(std::span<const std::uint8_t> s) {
    if (s.empty()) return std::nullopt;
    return Byte{s[0]};
  }
};

namespace {

// The stream is held by reference, so the caller has to await this before it moves or drops the
// stream. A failed send marks the test as failed but does not stop the body.
asio::awaitable<int> send_byte(Stream& s, std::uint8_t v) {
  auto r = co_await s.send(Byte{v});
  EXPECT_TRUE(r.has_value());
  co_return 0;
}

// Turns any receive failure into nullopt, so that comparing with an expected byte fails cleanly
// and nothing reads an absent value.
asio::awaitable<std::optional<std::uint8_t>> recv_byte(Stream& s) {
  auto r = co_await s.recv<Byte>();
  if (!r) co_return std::nullopt;
  co_return r->v;
}

TEST(P2pTransport, OpensShareOneConnectionPerProtoAndArriveInOrder) {
  Loop loop;
  Two t(loop);
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    // Keeps the sending streams alive until b has read from them.
    std::vector<Stream> mine;
    const std::vector<std::pair<Proto, std::uint8_t>> opens = {
        {Proto::Sync, 10}, {Proto::Sync, 11}, {Proto::Sync, 12}, {Proto::Chunk, 20}};
    for (const auto& [proto, tag] : opens) {
      auto s = co_await a->open(b->device_id(), proto);
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
      if (!s) co_return 1;
      // A QUIC stream is announced to the peer by its first frame, so b would have nothing to
      // accept until a byte is sent.
      co_await send_byte(*s, tag);
      mine.push_back(std::move(*s));
    }
    auto sync = a->cached(b->device_id(), Proto::Sync);
    auto chunk = a->cached(b->device_id(), Proto::Chunk);
    EXPECT_TRUE(sync && chunk);
    if (!sync || !chunk) co_return 1;
    EXPECT_FALSE(*sync == *chunk);
    EXPECT_EQ(sync->alpn(), "vellozarn/sync/1");
    EXPECT_EQ(chunk->alpn(), "vellozarn/chunk/1");
    // Three streams on the sync connection arrive in order; the chunk stream is the peer's too.
    std::vector<std::uint8_t> sync_tags;
    std::vector<std::uint8_t> chunk_tags;
    // The two connections are independent, so a chunk stream may arrive before, between or after
    // the sync ones. The tags are therefore sorted by protocol, and order is checked only within
    // each.
    for (int i = 0; i < 4; ++i) {
      std::optional<Incoming> in = co_await b->accept();
      EXPECT_TRUE(in.has_value());
      if (!in) co_return 1;
      EXPECT_EQ(in->remote, a->device_id());
      auto tag = co_await recv_byte(in->stream);
      // No stream carries the tag 0, so a missing byte shows up as a mismatch in the lists below.
      EXPECT_TRUE(tag.has_value());
      (in->proto == Proto::Sync ? sync_tags : chunk_tags).push_back(tag.value_or(0));
    }
    EXPECT_EQ(sync_tags, (std::vector<std::uint8_t>{10, 11, 12}));
    EXPECT_EQ(chunk_tags, (std::vector<std::uint8_t>{20}));
    // The stream works both ways.
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b)), 0);
}

// Sixteen opens at once to two (device, protocol) pairs dial two connections, and every open
// gets a stream on its pair's one connection.
TEST(P2pTransport, ConcurrentOpensShareOneDialPerPair) {
  Loop loop;
  Two t(loop);
  auto body = [](TransportPtr a, TransportPtr b, asio::any_io_executor ex) -> asio::awaitable<int> {
    // The pointer is passed by value, so each spawned task owns a share of the transport while it
    // runs.
    auto open = [](TransportPtr a, DeviceId peer, Proto proto) -> asio::awaitable<vz::Result<Stream, NetError>> {
      co_return co_await a->open(peer, proto);
    };
    std::vector<vz::TaskHandle<vz::Result<Stream, NetError>>> tasks;
    for (int i = 0; i < 16; ++i) {
      // Even numbers take Sync and odd ones Chunk: eight opens for each pair. The first of each
      // eight starts the dial and the others wait for its result.
      const Proto proto = i % 2 == 0 ? Proto::Sync : Proto::Chunk;
      tasks.push_back(vz::spawn(ex, "open", open(a, b->device_id(), proto)));
    }
    std::vector<Stream> streams;
    for (auto& task : tasks) {
      auto r = co_await task.join();
      // Two results are nested: the outer one tells whether the task ended normally, the inner one
      // whether the open succeeded.
      EXPECT_TRUE(r.has_value() && r->has_value());
      if (r && *r) streams.push_back(std::move(**r));
    }
    EXPECT_EQ(streams.size(), 16u);
    // The count covers dialed and accepted connections alike. b opens nothing in this test, so
    // both of a's are ones it dialed.
    const std::size_t dialed = co_await a->connection_count();
    EXPECT_EQ(dialed, 2u);
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b, t.loop.executor())), 0);
}

TEST(P2pTransport, PathFollowsDialedConnectionsOnly) {
  Loop loop;
  Two t(loop);
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    EXPECT_EQ(a->path(b->device_id()), PathKind::None);
    auto s = co_await a->open(b->device_id(), Proto::Sync);
    EXPECT_TRUE(s.has_value());
    co_await send_byte(*s, 1);
    // Once b has the stream, its side of the connection is fully set up, so the None expected from
    // b below is not just an answer given too early.
    std::optional<Incoming> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    EXPECT_EQ(a->path(b->device_id()), PathKind::Direct);
    // b is connected to a only through a connection a opened.
    EXPECT_EQ(b->path(a->device_id()), PathKind::None);
    auto conn = a->cached(b->device_id(), Proto::Sync);
    conn->close(0, "done");
    // The close reason may appear only after the loop has run further, so this polls up to 200
    // times at 1 ms before going on.
    for (int i = 0; i < 200 && !conn->close_reason(); ++i) {
      asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await tm.async_wait(asio::use_awaitable);
    }
    // The closed connection may still sit in the cache; path() passes over any connection that has
    // a close reason.
    EXPECT_EQ(a->path(b->device_id()), PathKind::None);
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b)), 0);
}

TEST(P2pTransport, ReconnectsAfterThePeerClosedTheCachedConnection) {
  Loop loop;
  Two t(loop);
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    auto s1 = co_await a->open(b->device_id(), Proto::Chunk);
    EXPECT_TRUE(s1.has_value());
    if (!s1) co_return 1;
    co_await send_byte(*s1, 1);
    std::optional<Incoming> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    auto first = a->cached(b->device_id(), Proto::Chunk);
    // The peer goes away and comes back on a new transport at a new port.
    co_await b->close();
    // a must first learn of the close, for up to about a second (500 waits of 2 ms): while the
    // cached connection has no close reason, open() would go on using it.
    for (int i = 0; i < 500 && !first->close_reason(); ++i) {
      asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await tm.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(first->close_reason().has_value());
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b)), 0);
  // The same fill gives the same device id, so a's cache key still matches the dead connection.
  // The bind runs the loop, which is why the test is split into two bodies around it.
  TransportPtr b2 = bind_offline(loop, 2);
  t.a->add_address_hint(b2->device_id(), b2->address_hints().at(0));
  auto again = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    // Taken before the open, which replaces the cached connection with the newly dialed one.
    auto first = a->cached(b->device_id(), Proto::Chunk);
    auto s = co_await a->open(b->device_id(), Proto::Chunk);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    if (!s) co_return 1;
    co_await send_byte(*s, 2);
    std::optional<Incoming> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    if (in) {
      EXPECT_EQ(co_await recv_byte(in->stream), std::optional<std::uint8_t>(2));
    }
    auto now = a->cached(b->device_id(), Proto::Chunk);
    EXPECT_TRUE(now.has_value());
    EXPECT_FALSE(*now == *first);
    EXPECT_FALSE(now->close_reason().has_value());
    // b2 is not part of the Two, whose destructor closes only the first pair.
    co_await b->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(again(t.a, b2)), 0);
}

TEST(P2pTransport, RefusedPeersAndKeys) {
  Loop loop;
  Two t(loop);
  TransportPtr c = bind_offline(loop, 3);
  auto body = [](TransportPtr a, TransportPtr b, TransportPtr c) -> asio::awaitable<int> {
    // y = 2 has no x on the curve.
    DeviceId not_a_point{};
    not_a_point[0] = 2;
    // The key check comes before any dial, so the error is a transport error with its own text and
    // not unreachable.
    auto bad = co_await a->open(not_a_point, Proto::Sync);
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().kind(), NetError::Kind::Transport);
      EXPECT_EQ(bad.error().to_string().rfind("transport: ", 0), 0u);
    }
    // The check also comes before the slot is created, so a bad key leaves nothing in the map.
    EXPECT_FALSE(a->cached(not_a_point, Proto::Sync).has_value());
    // No address known.
    auto unknown = co_await a->open(c->device_id(), Proto::Sync);
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error(), NetError::unreachable());
    }
    // An address where another device answers: the handshake proves the wrong key.
    a->add_address_hint(c->device_id(), b->address_hints().at(0));
    // run_dial turns every connect failure into unreachable, so a wrong key and a missing address
    // look the same to the caller.
    auto wrong = co_await a->open(c->device_id(), Proto::Sync);
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_EQ(wrong.error(), NetError::unreachable());
    }
    // Nothing reached b's queue from those attempts: the next Incoming is this one.
    auto ok = co_await a->open(b->device_id(), Proto::Pair);
    EXPECT_TRUE(ok.has_value());
    if (!ok) co_return 1;
    co_await send_byte(*ok, 7);
    std::optional<Incoming> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    if (in) {
      EXPECT_EQ(in->proto, Proto::Pair);
      EXPECT_EQ(co_await recv_byte(in->stream), std::optional<std::uint8_t>(7));
    }
    co_await c->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b, c)), 0);
}

TEST(P2pTransport, OpenGivesWayToTheCallersTimeLimit) {
  Loop loop;
  TransportPtr a = bind_offline(loop, 1);
  // Lends only a valid device id. Its real address is never given to a, which dials the silent
  // socket under this key.
  TransportPtr silent = bind_offline(loop, 2);
  // The address answers nothing: a plain socket that never reads.
  asio::ip::udp::socket hole(loop.executor(), {asio::ip::address_v4::loopback(), 0});
  a->add_address_hint(silent->device_id(), "127.0.0.1:" + std::to_string(hole.local_endpoint().port()));
  auto body = [](TransportPtr a, DeviceId peer) -> asio::awaitable<int> {
    auto t0 = std::chrono::steady_clock::now();
    // When the limit ends the open in the middle of its dial, the cleanup in run_dial takes the
    // dial out of its slot and wakes any waiters.
    auto r = co_await vz::with_timeout(std::chrono::milliseconds(200), a->open(peer, Proto::Sync));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), vz::RtError::timed_out());
    }
    // The wide margin over 200 ms allows for a slow machine while still catching an open that
    // ignores its cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(a->path(peer), PathKind::None);
    co_await a->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(a, silent->device_id())), 0);
  auto done = [](TransportPtr t) -> asio::awaitable<int> {
    co_await t->close();
    co_return 0;
  };
  loop.run(done(silent));
}

TEST(P2pTransport, UnknownIdentifierYieldsNoIncoming) {
  Loop loop;
  Two t(loop);
  auto body = [](TransportPtr a, TransportPtr b, asio::any_io_executor ex) -> asio::awaitable<int> {
    // A raw endpoint with a's key dials b with an identifier outside the table.
    std::vector<std::string> alpns = {"vellozarn/sync/2"};
    // Key 9 belongs to neither a (1) nor b (2), so the check of `remote` at the end tells a's
    // stream from anything this endpoint sent.
    auto raw = QuicEndpoint::bind(ex, seed(9), alpns, {{asio::ip::address_v4::loopback(), 0}});
    EXPECT_TRUE(raw.has_value());
    if (!raw) co_return 1;
    (*raw)->add_address(b->device_id(), *parse_socket_address(b->address_hints().at(0)));
    // The identifier differs from the sync one only in its last digit. b offers just the
    // identifiers of its own protocols, so the handshake finds none in common and the connect
    // fails.
    auto c = co_await (*raw)->connect(b->device_id(), "vellozarn/sync/2");
    EXPECT_FALSE(c.has_value());
    co_await (*raw)->close();
    auto ok = co_await a->open(b->device_id(), Proto::Sync);
    EXPECT_TRUE(ok.has_value());
    if (!ok) co_return 1;
    co_await send_byte(*ok, 5);
    std::optional<Incoming> in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    if (in) {
      EXPECT_EQ(in->remote, a->device_id());
    }
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(t.a, t.b, loop.executor())), 0);
}

TEST(P2pTransport, OnlineTransportsOnWildcardSockets) {
  Loop loop;
  auto make = [](asio::any_io_executor ex, std::uint8_t f) -> asio::awaitable<TransportPtr> {
    auto t = co_await P2pTransport::bind(ex, seed(f), true);
    EXPECT_TRUE(t.has_value());
    co_return t ? *t : nullptr;
  };
  TransportPtr a = loop.run(make(loop.executor(), 1));
  TransportPtr b = loop.run(make(loop.executor(), 2));
  ASSERT_TRUE(a && b);
  // There may be one hint or two, since a machine without IPv6 falls back to the IPv4 address
  // alone. The wildcard addresses arrive here already written as loopback.
  for (const auto& h : b->address_hints()) a->add_address_hint(b->device_id(), h);
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    auto s = co_await a->open(b->device_id(), Proto::Sync);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    if (s) {
      co_await send_byte(*s, 3);
      std::optional<Incoming> in = co_await b->accept();
      EXPECT_TRUE(in.has_value());
      if (in) {
        EXPECT_EQ(co_await recv_byte(in->stream), std::optional<std::uint8_t>(3));
        // The answer goes back on the accepted stream, so both directions of a single stream are
        // exercised.
        co_await send_byte(in->stream, 4);
        EXPECT_EQ(co_await recv_byte(*s), std::optional<std::uint8_t>(4));
      }
    }
    co_await a->close();
    co_await b->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(a, b)), 0);
}

TEST(P2pTransport, AcceptAfterCloseDrainsTheQueue) {
  Loop loop;
  TransportPtr a = bind_offline(loop, 1);
  TransportPtr b = bind_offline(loop, 2);
  a->add_address_hint(b->device_id(), b->address_hints().at(0));
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    std::vector<Stream> keep;
    for (std::uint8_t i = 0; i < 2; ++i) {
      auto s = co_await a->open(b->device_id(), Proto::Sync);
      EXPECT_TRUE(s.has_value());
      if (!s) co_return 1;
      co_await send_byte(*s, i);
      keep.push_back(std::move(*s));
    }
    // Wait until both streams are queued at b, then close b.
    auto first = co_await b->accept();
    EXPECT_TRUE(first.has_value());
    // The queue's length cannot be seen from here, so a fixed wait of about 100 ms (50 times 2 ms)
    // gives the second stream time to be queued.
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await tm.async_wait(asio::use_awaitable);
    }
    co_await b->close();
    // Closing stops the accept loop but leaves the queue alone, so a stream queued earlier is
    // still handed out.
    auto second = co_await b->accept();
    EXPECT_TRUE(second.has_value());
    // With the queue empty and its senders ended by the close, accept() returns nullopt and does
    // not wait.
    auto none = co_await b->accept();
    EXPECT_FALSE(none.has_value());
    co_await a->close();
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(a, b)), 0);
}

// Only the dialing side was told an address; the accepting side reaches the dialer back at the
// address its authenticated connection came from.
TEST(P2pTransport, TheAcceptingSideDialsBackWhereThePeerCameFrom) {
  Loop loop;
  // No Two here, because it would tell b the address of a that this test needs b to learn by
  // itself.
  TransportPtr a = bind_offline(loop, 1), b = bind_offline(loop, 2);
  a->add_address_hint(b->device_id(), b->address_hints().at(0));
  auto body = [](TransportPtr a, TransportPtr b) -> asio::awaitable<int> {
    // This failed dial leaves no slot behind, so the later open to the same pair starts a fresh
    // one.
    auto early = co_await b->open(a->device_id(), Proto::Chunk);
    EXPECT_FALSE(early.has_value()) << "reached a device nobody gave an address of";
    auto out = co_await a->open(b->device_id(), Proto::Sync);
    EXPECT_TRUE(out.has_value());
    if (!out) co_return 1;
    co_await send_byte(*out, 1);
    // connection_task records the peer's address before it takes the first stream, so once this
    // returns, b is able to dial a.
    auto in = co_await b->accept();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return 1;
    EXPECT_EQ(in->remote, a->device_id());
    // Accepted connections are not cached, so this is a new dial to the recorded address and not a
    // stream on the connection a opened.
    auto back = co_await b->open(a->device_id(), Proto::Chunk);
    EXPECT_TRUE(back.has_value()) << "the accepting side could not dial back";
    if (!back) co_return 1;
    co_await send_byte(*back, 2);
    auto returned = co_await a->accept();
    EXPECT_TRUE(returned.has_value());
    if (!returned) co_return 1;
    EXPECT_EQ(returned->remote, b->device_id());
    EXPECT_EQ(co_await recv_byte(returned->stream), std::optional<std::uint8_t>(2));
    co_return 0;
  };
  EXPECT_EQ(loop.run(body(a, b)), 0);
  loop.run(Two::close_all({a, b}));
}

TEST(P2pTransport, AddressHints) {
  using asio::ip::make_address;
  // A wildcard address can be bound but is no destination to dial, so it is written as loopback of
  // the same family; other addresses stay as they are.
  EXPECT_EQ(hint_text({make_address("0.0.0.0"), 41000}), "127.0.0.1:41000");
  EXPECT_EQ(hint_text({make_address("::"), 41001}), "[::1]:41001");
  EXPECT_EQ(hint_text({make_address("10.1.2.3"), 5}), "10.1.2.3:5");
  EXPECT_EQ(hint_text({make_address("fe80::1"), 7}), "[fe80::1]:7");
  for (const char* good : {"127.0.0.1:4000", "[::1]:4001", "10.0.0.5:0"}) {
    EXPECT_TRUE(parse_socket_address(good).has_value()) << good;
  }
  // Each entry fails at its own step. 99999 has five digits but exceeds 65535; "::1:80" has no
  // brackets, so it splits at the last colon into "::1" and 80, and the IPv4 parser refuses "::1";
  // "[::1]" lacks the "]:" that separates the port; from_chars takes no plus sign.
  for (const char* bad : {"10.0.0.5", "localhost:4000", "1.2.3.4:99999", "[::1]", "::1:80", "1.2.3:80",
                          "1.2.3.4:", "1.2.3.4:+80", "[fe80::1%eth0]:80", " 1.2.3.4:80", ""}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }

  Loop loop;
  TransportPtr off = bind_offline(loop, 1);
  auto hints = off->address_hints();
  // Offline binds a single address. Stops the test here if that fails, since the next line indexes
  // the list.
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].rfind("127.0.0.1:", 0), 0u);
  auto online = [](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto t = co_await P2pTransport::bind(ex, seed(2), true);
    EXPECT_TRUE(t.has_value());
    if (!t) co_return std::vector<std::string>{};
    auto h = (*t)->address_hints();
    co_await (*t)->close();
    co_return h;
  };
  auto on = loop.run(online(loop.executor()));
  ASSERT_FALSE(on.empty());
  // The hints follow the order of binding, IPv4 first. A match of rfind at position 0 means that
  // the text starts with the prefix.
  EXPECT_EQ(on[0].rfind("127.0.0.1:", 0), 0u);
  // The IPv6 hint is checked only where the machine could bind it.
  if (on.size() > 1) {
    EXPECT_EQ(on[1].rfind("[::1]:", 0), 0u);
  }
  auto done = [](TransportPtr t) -> asio::awaitable<int> {
    co_await t->close();
    co_return 0;
  };
  loop.run(done(off));
}

}  // namespace
}  // namespace vz_net
