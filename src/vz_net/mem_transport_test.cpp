// The in-memory transport: framed exchanges in both directions, the frame limit over its byte
// streams, how streams end, reachability, close, and a slow reader holding back its writer.
#include "vz_net/mem_transport.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

#include "vz/rt/task.hpp"
#include "vz_net/messages.hpp"

namespace vz_net {
namespace {

// A message whose encoding is its bytes; an empty payload does not decode.
struct Blob {
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// Sits outside the unnamed namespaces because a specialization must be declared in a namespace
// that encloses its primary template, and before the first send or recv of a Blob, which would
// otherwise instantiate the primary template.
template <>
struct FrameCodec<Blob> {
  // Never fails and checks no size, so when an oversized Blob is refused in frame_limit, the
  // refusal comes from send and not from the codec.
  static std::optional<std::vector<std::uint8_t>> encode(const Blob& m) { return m.bytes; }
  static std::optional<Blob> decode(std::span<const std::uint8_t> b) {
    // This nullopt is what recv reports as NetError::malformed; frame_limit sends a zero-length
    // frame to reach it.
    if (b.empty()) return std::nullopt;
    return Blob{{b.begin(), b.end()}};
  }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats n in each byte of the id, so different n give different devices and dev(1) names the
// same device wherever it is written.
DeviceId dev(std::uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}

Blob blob(std::string_view s) { return Blob{Bytes(s.begin(), s.end())}; }
std::string text(const Blob& b) { return std::string(b.bytes.begin(), b.bytes.end()); }

// g++ 12 may destroy a temporary twice when it sits inside a co_await expression, so every
// operation whose arguments or result have destructors is built first and awaited by name.
#define AWAIT(var, expr)       \
  auto var##_op = (expr);      \
  auto var = co_await std::move(var##_op)

// Takes the text by value so the suspended coroutine owns it, while `s` is a reference and must
// outlive the await. As a template it serves both a whole Stream and a SendHalf.
template <class S>
asio::awaitable<bool> send_text(S& s, std::string t) {
  Blob m = blob(t);
  AWAIT(r, s.send(m));
  co_return r.has_value();
}

// The text of the next frame, or the error's text.
template <class S>
asio::awaitable<std::string> recv_text(S& s) {
  AWAIT(r, s.template recv<Blob>());
  // A failure comes back as text too, so one string comparison covers both outcomes, for example
  // "queued" or "error: connection closed".
  co_return r ? text(*r) : "error: " + r.error().to_string();
}

// Runs every ready handler until nothing is left to do; waits that nothing can end stay pending.
void settle(asio::io_context& ioc) {
  for (;;) {
    // An io_context that has run out of work is stopped, and poll would then return 0 without
    // running anything newly posted. Restarting before each poll keeps the 0 below meaning that no
    // handler was ready.
    ioc.restart();
    if (ioc.poll() == 0) return;
  }
}

// Runs `body` as a task on `ioc` until everything settled; the body must have finished.
void run(asio::io_context& ioc, asio::awaitable<void> body) {
  // The body makes no progress until settle polls the context, so everything it does happens on
  // the calling thread.
  auto h = vz::spawn(ioc.get_executor(), "test body", std::move(body));
  settle(ioc);
  // A body stuck on a wait shows up here as a failure instead of hanging the test. ASSERT returns
  // from this helper alone; the calling test carries on.
  ASSERT_TRUE(h.is_finished());
}

// Copies share the same network and transports. Coroutines take it by value so their frames keep
// all three alive across suspensions.
struct Pair {
  std::shared_ptr<MemNetwork> net;
  std::shared_ptr<MemTransport> a;
  std::shared_ptr<MemTransport> b;
};

// Device 1 is `a` and device 2 is `b`, each allowed to dial the other. No stream is open yet, so a
// path must still be earned by an open.
Pair linked_pair(MemNetworkOptions options = {}) {
  Pair p;
  p.net = MemNetwork::create(options);
  p.a = p.net->add(dev(1));
  p.b = p.net->add(dev(2));
  p.net->link(dev(1), dev(2));
  return p;
}

asio::awaitable<Stream> must_open(Transport& t, DeviceId peer, Proto proto) {
  auto s = co_await t.open(peer, proto);
  EXPECT_TRUE(s.has_value());
  co_return std::move(*s);
}

// Suspends until a stream is queued for `t`. It also works on a closed transport as long as
// streams queued before the close remain, which close_drains relies on.
asio::awaitable<Incoming> must_accept(Transport& t) {
  auto in = co_await t.accept();
  EXPECT_TRUE(in.has_value());
  co_return std::move(*in);
}

// ---- Exchanges ----

asio::awaitable<void> chunk_server(Stream s, ChunkGet expected) {
  AWAIT(get, s.recv<ChunkGet>());
  EXPECT_TRUE(get.has_value() && *get == expected);
  ChunkReply found{ChunkFound{5}};
  AWAIT(sent_found, s.send(found));
  EXPECT_TRUE(sent_found.has_value());
  // The body is raw: it has no length prefix, and its five bytes must match the 5 announced in
  // ChunkFound, since that number is how the reader knows where the next frame starts.
  AWAIT(sent_body, s.writer().write_all(Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(sent_body, std::error_code());
  ChunkReply miss{ChunkNotHere{}};
  AWAIT(sent_miss, s.send(miss));
  EXPECT_TRUE(sent_miss.has_value());
  // Ends this direction, which is what the client's last recv in exchange sees as closed. The few
  // unread bytes fit the default window, so this does not wait for the reader.
  AWAIT(finished, s.finish());
  EXPECT_TRUE(finished.has_value());
}

// Owns its half, so returning drops the writer and ends the direction gracefully. Frames already
// queued stay readable, and the other side may collect them later.
asio::awaitable<void> sync_writer(SendHalf tx) {
  for (int i = 0; i < 3; ++i) {
    AWAIT(ok, send_text(tx, "a" + std::to_string(i)));
    EXPECT_TRUE(ok);
  }
}

asio::awaitable<void> exchange(Pair p) {
  // Both streams to device 2 are opened before anything is accepted. The accepts below depend on
  // this order, because device 2 hands them out as they were queued; the Pair stream waits in
  // device 1's own queue.
  Stream sync = co_await must_open(*p.a, dev(2), Proto::Sync);
  Stream chunk = co_await must_open(*p.a, dev(2), Proto::Chunk);
  Stream pair = co_await must_open(*p.b, dev(1), Proto::Pair);

  Incoming in_sync = co_await must_accept(*p.b);
  Incoming in_chunk = co_await must_accept(*p.b);
  Incoming in_pair = co_await must_accept(*p.a);
  EXPECT_EQ(in_sync.remote, dev(1));
  EXPECT_EQ(in_sync.proto, Proto::Sync);
  EXPECT_EQ(in_chunk.remote, dev(1));
  EXPECT_EQ(in_chunk.proto, Proto::Chunk);
  EXPECT_EQ(in_pair.remote, dev(2));
  EXPECT_EQ(in_pair.proto, Proto::Pair);

  // Chunk protocol: a request, a found chunk with its raw body, a miss, then the end.
  ChunkGet get{{}, {Id32{}, Id32{}}};
  get.container.fill(7);
  get.ids[1].fill(9);
  // Side tasks go on the executor this body runs on, so the settle loop in run drives them as
  // well.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto server = vz::spawn(ex, "chunk server", chunk_server(std::move(in_chunk.stream), get));
  AWAIT(sent_get, chunk.send(get));
  EXPECT_TRUE(sent_get.has_value());
  AWAIT(found, chunk.recv<ChunkReply>());
  EXPECT_TRUE(found.has_value() && *found == ChunkReply{ChunkFound{5}});
  // Must read exactly the announced five bytes. A framed recv here would take 1, 2, 3, 4 as a
  // length prefix of 16,909,060 and refuse it as too large.
  AWAIT(body, chunk.recv_raw(5));
  EXPECT_TRUE(body.has_value() && *body == (Bytes{1, 2, 3, 4, 5}));
  AWAIT(miss, chunk.recv<ChunkReply>());
  EXPECT_TRUE(miss.has_value() && *miss == ChunkReply{ChunkNotHere{}});
  AWAIT(end, chunk.recv<ChunkReply>());
  EXPECT_EQ(end.error(), NetError::closed());
  // Joining makes sure the server ran to its end, so its own expectations were really checked.
  AWAIT(served, server.join());
  EXPECT_TRUE(served.has_value());

  // Sync: both directions at once over split halves.
  auto [a_tx, a_rx] = std::move(sync).split();
  // Splitting consumes the stream. Device 2's sending half moves into a separate task while its
  // receiving half stays here, so the two directions progress independently.
  auto [b_tx, b_rx] = std::move(in_sync.stream).split();
  auto writer = vz::spawn(ex, "sync writer", sync_writer(std::move(b_tx)));
  for (int i = 0; i < 3; ++i) {
    AWAIT(sent, send_text(a_tx, "b" + std::to_string(i)));
    EXPECT_TRUE(sent);
    // Each round trip is checked in lockstep, whereas the writer task may already have queued a0
    // to a2; the pipe holds them until they are read.
    AWAIT(from_a, recv_text(b_rx));
    EXPECT_EQ(from_a, "b" + std::to_string(i));
    AWAIT(from_b, recv_text(a_rx));
    EXPECT_EQ(from_b, "a" + std::to_string(i));
  }
  AWAIT(written, writer.join());
  EXPECT_TRUE(written.has_value());

  // Pairing, opened by the other device.
  AWAIT(join_sent, send_text(pair, "join"));
  EXPECT_TRUE(join_sent);
  AWAIT(join, recv_text(in_pair.stream));
  EXPECT_EQ(join, "join");
  AWAIT(welcome_sent, send_text(in_pair.stream, "welcome"));
  EXPECT_TRUE(welcome_sent);
  AWAIT(welcome, recv_text(pair));
  EXPECT_EQ(welcome, "welcome");
}

TEST(MemTransport, ExchangesFramesBothWaysOverSeveralStreamsAndProtocols) {
  asio::io_context ioc;
  Pair p = linked_pair();
  run(ioc, exchange(p));
  // The streams are gone once exchange returns, yet the paths stay Direct: having dialed counts,
  // not having a stream open. Device 2 earned its own path with the Pair stream. Device 3 was
  // never added and simply gives None.
  EXPECT_EQ(p.a->path(dev(2)), PathKind::Direct);
  EXPECT_EQ(p.b->path(dev(1)), PathKind::Direct);
  EXPECT_EQ(p.a->path(dev(3)), PathKind::None);
  EXPECT_EQ(p.a->device_id(), dev(1));
}

// ---- Frame limit ----

asio::awaitable<void> frame_limit(Pair p) {
  Stream out = co_await must_open(*p.a, dev(2), Proto::Sync);
  AWAIT(accepted, must_accept(*p.b));
  Stream in = std::move(accepted.stream);

  // The payload is exactly at the limit, 8,388,608 bytes. Distinct first and last bytes make a
  // shifted or truncated frame visible.
  Blob largest{Bytes(kMaxFrameBytes, 0x5a)};
  largest.bytes.front() = 1;
  largest.bytes.back() = 2;
  AWAIT(sent, out.send(largest));
  EXPECT_TRUE(sent.has_value());
  // This read must come before the next send. With its 4-byte prefix the frame leaves 8,388,612
  // bytes unread, past the default window, so a further write from this same coroutine would wait
  // forever.
  AWAIT(got, in.recv<Blob>());
  EXPECT_TRUE(got.has_value() && got->bytes == largest.bytes);

  // One byte more is refused before anything is written: the next frame arrives intact.
  Blob too_large{Bytes(kMaxFrameBytes + 1, 3)};
  AWAIT(over, out.send(too_large));
  EXPECT_EQ(over.error(), NetError::frame_too_large(8388609));
  EXPECT_EQ(over.error().to_string(), "frame of 8388609 bytes exceeds the 8 MiB limit");
  AWAIT(after_sent, send_text(out, "after"));
  EXPECT_TRUE(after_sent);
  AWAIT(after, recv_text(in));
  EXPECT_EQ(after, "after");

  // A received prefix of 8,388,609 is refused and nothing after it is read.
  AWAIT(raw_sent, out.writer().write_all(Bytes{0x00, 0x80, 0x00, 0x01, 'n', 'e', 'x', 't'}));
  EXPECT_EQ(raw_sent, std::error_code());
  AWAIT(refused, in.recv<Blob>());
  EXPECT_EQ(refused.error(), NetError::frame_too_large(8388609));
  // The refusal consumed just the four prefix bytes, so the four that follow are still there to
  // read.
  AWAIT(rest, in.recv_raw(4));
  EXPECT_TRUE(rest.has_value() && *rest == (Bytes{'n', 'e', 'x', 't'}));

  // An empty frame decodes as nothing.
  AWAIT(empty_sent, out.writer().write_all(Bytes(4, 0)));
  EXPECT_EQ(empty_sent, std::error_code());
  AWAIT(empty, in.recv<Blob>());
  EXPECT_EQ(empty.error(), NetError::malformed());
}

TEST(MemTransport, FrameLimitHoldsInBothDirections) {
  asio::io_context ioc;
  run(ioc, frame_limit(linked_pair()));
}

// ---- Ends of streams ----

using PeerEnd = std::function<asio::awaitable<void>(Pair&, Stream&)>;

// Device 2 writes half of a length prefix and then ends in the way `end` chooses. A graceful end
// and an aborted connection are different stream errors, but recv must report both as
// NetError::closed.
asio::awaitable<void> half_prefix_then(Pair p, PeerEnd end) {
  Stream mine = co_await must_open(*p.a, dev(2), Proto::Sync);
  AWAIT(accepted, must_accept(*p.b));
  Stream theirs = std::move(accepted.stream);
  // Two of the prefix's four bytes, so the reader has started a frame and cannot treat what
  // follows as a clean end between frames.
  AWAIT(written, theirs.writer().write_all(Bytes(2, 0)));
  EXPECT_EQ(written, std::error_code());
  // `end` receives references to locals of this frame, which stay valid because the returned
  // coroutine is awaited before they go out of scope.
  auto end_op = end(p, theirs);
  co_await std::move(end_op);
  AWAIT(r, mine.recv<Blob>());
  EXPECT_EQ(r.error(), NetError::closed());
  EXPECT_EQ(r.error().to_string(), "connection closed");
}

asio::awaitable<void> drop_stream(Pair&, Stream& s) {
  // Moving into a local destroys the stream when this coroutine finishes, without any shutdown;
  // the caller's object is left moved-from.
  Stream gone = std::move(s);
  co_return;
}
asio::awaitable<void> finish_stream(Pair&, Stream& s) {
  AWAIT(r, s.finish());
  EXPECT_TRUE(r.has_value());
}
// Breaks the connection from the transport while `theirs` is still held, unlike the two cases
// above that end the stream itself.
asio::awaitable<void> close_peer(Pair& p, Stream&) { co_await p.b->close(); }
asio::awaitable<void> unlink_peer(Pair& p, Stream&) {
  p.net->unlink(dev(1), dev(2));
  co_return;
}

TEST(MemTransport, PeerEndingInsideTheLengthPrefixGivesConnectionClosed) {
  const std::vector<std::pair<const char*, PeerEnd>> cases = {
      {"drops the stream", drop_stream},
      {"finishes its writer", finish_stream},
      {"closes its transport", close_peer},
      {"is unlinked", unlink_peer},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    // Each case gets its own context and network, since closing or unlinking would otherwise carry
    // over into the next one.
    asio::io_context ioc;
    run(ioc, half_prefix_then(linked_pair(), end));
  }
}

// ---- Reachability ----

asio::awaitable<void> expect_unreachable(std::shared_ptr<MemTransport> from, DeviceId to) {
  AWAIT(r, from->open(to, Proto::Sync));
  EXPECT_EQ(r.error(), NetError::unreachable());
  EXPECT_EQ(r.error().to_string(), "peer is not reachable");
}

// The opened stream is dropped on return, but the dial still counts as a path and the peer's queue
// keeps the incoming stream.
asio::awaitable<void> expect_reachable(std::shared_ptr<MemTransport> from, DeviceId to) {
  AWAIT(r, from->open(to, Proto::Chunk));
  EXPECT_TRUE(r.has_value());
}

TEST(MemTransport, OpenToAnUnreachableDeviceFails) {
  asio::io_context ioc;
  auto net = MemNetwork::create();
  auto a = net->add(dev(1));
  auto b = net->add(dev(2));
  auto c = net->add(dev(3));
  net->link(dev(1), dev(3));

  run(ioc, expect_unreachable(a, dev(9)));  // not on the network
  run(ioc, expect_unreachable(a, dev(2)));  // on it, not linked
  run(ioc, expect_reachable(a, dev(3)));
  run(ioc, expect_reachable(c, dev(1)));
  // The ids are given in the opposite order to link, which makes no difference because both
  // directions are removed.
  net->unlink(dev(3), dev(1));
  run(ioc, expect_unreachable(a, dev(3)));
  // Device 1 had dialed device 3 successfully above; unlinking also erases that mark.
  EXPECT_EQ(a->path(dev(3)), PathKind::None);

  net->link(dev(1), dev(3));
  run(ioc, c->close());
  run(ioc, expect_unreachable(a, dev(3)));  // linked, but closed
  run(ioc, a->close());
  // Linking to the open device 2 rules out a missing link or a closed peer, leaving the closed
  // opener as the reason for the failure.
  net->link(dev(1), dev(2));
  run(ioc, expect_unreachable(a, dev(2)));  // the opener itself is closed
}

TEST(MemTransport, AnAddressHintMakesThePeerReachableOneWay) {
  asio::io_context ioc;
  auto net = MemNetwork::create();
  auto a = net->add(dev(1));
  auto b = net->add(dev(2));
  ASSERT_EQ(b->address_hints().size(), 1u);
  const std::string addr = b->address_hints()[0];
  EXPECT_EQ(net->address_of(dev(2)), addr);

  // In turn: no port, a host name, IPv6 without a port, a port above 65535 and an empty port. Each
  // is dropped without being recorded and opens no route.
  for (const char* bad : {"10.0.0.5", "localhost:4000", "[::1]", "127.0.0.1:70000", "127.0.0.1:"}) {
    a->add_address_hint(dev(2), bad);
  }
  EXPECT_TRUE(a->hints_for(dev(2)).empty());
  run(ioc, expect_unreachable(a, dev(2)));

  // Recorded in canonical form, so hints_for gives it back as "[::1]:4001". A valid hint that
  // matches no device is kept but makes nothing reachable.
  a->add_address_hint(dev(2), "[0:0::1]:4001");  // valid, but nobody is there
  a->add_address_hint(dev(2), addr);
  EXPECT_EQ(a->hints_for(dev(2)), (std::vector<std::string>{"[::1]:4001", addr}));
  run(ioc, expect_reachable(a, dev(2)));
  // The hint was given to device 1 alone, and no link exists, so device 2 still cannot dial back.
  run(ioc, expect_unreachable(b, dev(1)));
}

// ---- Close ----

asio::awaitable<void> accept_until_closed(std::shared_ptr<MemTransport> t, std::shared_ptr<int> accepted) {
  for (;;) {
    AWAIT(in, t->accept());
    if (!in) co_return;
    ++*accepted;
  }
}

asio::awaitable<void> close_drains(Pair p) {
  Stream first = co_await must_open(*p.a, dev(2), Proto::Sync);
  Stream second = co_await must_open(*p.a, dev(2), Proto::Pair);
  AWAIT(queued, send_text(first, "queued"));
  EXPECT_TRUE(queued);
  // Closes the accepting side while two streams are still queued and "queued" is unread on the
  // first.
  co_await p.b->close();

  // What was queued is still handed out, in order, then nothing.
  Incoming one = co_await must_accept(*p.b);
  Incoming two = co_await must_accept(*p.b);
  EXPECT_EQ(one.proto, Proto::Sync);
  EXPECT_EQ(two.proto, Proto::Pair);
  AWAIT(none, p.b->accept());
  EXPECT_FALSE(none.has_value());

  // Bytes that had arrived can be read; then the streams are over on both sides.
  AWAIT(arrived, recv_text(one.stream));
  EXPECT_EQ(arrived, "queued");
  AWAIT(after, recv_text(one.stream));
  EXPECT_EQ(after, "error: connection closed");
  // Device 2 never wrote on this stream, so the opener has no leftover bytes to read and meets the
  // broken connection at once.
  AWAIT(at_opener, recv_text(first));
  EXPECT_EQ(at_opener, "error: connection closed");
  Blob late = blob("late");
  AWAIT(late_sent, second.send(late));
  EXPECT_EQ(late_sent.error(), NetError::closed());
  EXPECT_EQ(p.a->path(dev(2)), PathKind::None);
  auto unreachable_op = expect_unreachable(p.a, dev(2));
  co_await std::move(unreachable_op);
}

TEST(MemTransport, CloseDrainsAcceptAndEndsStreams) {
  asio::io_context ioc;
  Pair p = linked_pair();
  run(ioc, close_drains(p));

  // A waiting accept ends at close.
  auto accepted = std::make_shared<int>(0);
  auto waiter = vz::spawn(ioc.get_executor(), "acceptor", accept_until_closed(p.a, accepted));
  settle(ioc);
  // Proves the accept is really suspended; otherwise finishing after close would show nothing.
  EXPECT_FALSE(waiter.is_finished());
  run(ioc, p.a->close());
  settle(ioc);
  EXPECT_TRUE(waiter.is_finished());
  EXPECT_EQ(*accepted, 0);

  // A new session of the device comes back at the same address with its links.
  auto b2 = p.net->add(dev(2));
  EXPECT_EQ(b2->address_hints(), p.b->address_hints());
  auto a2 = p.net->add(dev(1));
  // link is not called again: the link made by linked_pair outlives both closed transports.
  run(ioc, expect_reachable(a2, dev(2)));
}

// ---- Backpressure ----

asio::awaitable<void> write_frames(SendHalf tx, int count, std::shared_ptr<int> sent) {
  for (int i = 0; i < count; ++i) {
    // Each frame is filled with its own index, which lets readers detect loss or reordering. The
    // counts used stay at 200 or below, so the byte never wraps.
    Blob m{Bytes(16 * 1024, static_cast<std::uint8_t>(i))};
    AWAIT(r, tx.send(m));
    // Leaves without finish when the peer is gone, so `sent` holds the number of frames that were
    // queued in full.
    if (!r.has_value()) co_return;
    ++*sent;
  }
  // May suspend after the last frame was counted: it waits until the unread bytes fit the window.
  AWAIT(finished, tx.finish());
  EXPECT_TRUE(finished.has_value());
}

// Borrows the half through a pointer so it survives between runs. `first` is the index expected
// next, letting a later call continue where the previous one stopped.
asio::awaitable<void> read_frames(RecvHalf* rx, int count, int first) {
  for (int i = first; i < first + count; ++i) {
    AWAIT(m, rx->recv<Blob>());
    EXPECT_TRUE(m.has_value() && m->bytes.size() == 16 * 1024 && m->bytes[0] == i);
  }
}

asio::awaitable<void> read_one(RecvHalf* rx, std::shared_ptr<bool> got) {
  AWAIT(m, rx->recv<Blob>());
  *got = m.has_value();
}

// Hands the two halves out through optionals because run accepts only a body that returns nothing.
// Device 1 writes and device 2 reads; the unused halves are dropped here, ending the reverse
// direction. emplace also replaces halves left from an earlier call.
asio::awaitable<void> open_split(Pair p, std::optional<SendHalf>* tx, std::optional<RecvHalf>* rx) {
  Stream mine = co_await must_open(*p.a, dev(2), Proto::Sync);
  AWAIT(accepted, must_accept(*p.b));
  Stream theirs = std::move(accepted.stream);
  tx->emplace(std::move(std::move(mine).split().first));
  rx->emplace(std::move(std::move(theirs).split().second));
}

TEST(MemTransport, SlowReaderHoldsBackItsWriter) {
  asio::io_context ioc;
  Pair p = linked_pair(MemNetworkOptions{64 * 1024});
  std::optional<SendHalf> tx;
  std::optional<RecvHalf> rx;
  run(ioc, open_split(p, &tx, &rx));

  // Frames of 16 KiB + 4: the fifth finds 65,552 bytes unread, past the 64 KiB window.
  auto sent = std::make_shared<int>(0);
  auto writer = vz::spawn(ioc.get_executor(), "writer", write_frames(std::move(*tx), 40, sent));
  settle(ioc);
  EXPECT_EQ(*sent, 4);

  // Reading one frame of 16,388 bytes leaves 49,164 unread, below 65,536. The fifth frame then
  // goes in, the total is back at 65,552, and the sixth waits.
  run(ioc, read_frames(&*rx, 1, 0));
  EXPECT_EQ(*sent, 5);  // one frame taken, room for one more

  run(ioc, read_frames(&*rx, 39, 1));
  EXPECT_TRUE(writer.is_finished());
  EXPECT_EQ(*sent, 40);
}

TEST(MemTransport, BlockedWriterEndsWhenTheReaderGoesAwayOrIsAborted) {
  asio::io_context ioc;
  // The window is smaller than one frame. The first still goes in whole because the pipe is empty,
  // leaving 16,388 bytes unread, so the second write waits.
  Pair p = linked_pair(MemNetworkOptions{1024});
  std::optional<SendHalf> tx;
  std::optional<RecvHalf> rx;
  run(ioc, open_split(p, &tx, &rx));
  auto sent = std::make_shared<int>(0);
  auto writer = vz::spawn(ioc.get_executor(), "writer", write_frames(std::move(*tx), 10, sent));
  settle(ioc);
  EXPECT_EQ(*sent, 1);
  EXPECT_FALSE(writer.is_finished());
  rx.reset();  // the reader goes away: the blocked write fails
  settle(ioc);
  EXPECT_TRUE(writer.is_finished());
  EXPECT_EQ(*sent, 1);

  // A read waiting on an empty stream ends promptly when its task is aborted.
  run(ioc, open_split(p, &tx, &rx));
  auto got = std::make_shared<bool>(false);
  auto reader = vz::spawn(ioc.get_executor(), "reader", read_one(&*rx, got));
  settle(ioc);
  EXPECT_FALSE(reader.is_finished());
  reader.abort();
  settle(ioc);
  EXPECT_TRUE(reader.is_finished());
  // The abort ended the task inside recv, so the assignment after it never ran.
  EXPECT_FALSE(*got);

  // The stream still works; finishing waits until the reader has taken what exceeds the window.
  *sent = 0;
  auto late_writer = vz::spawn(ioc.get_executor(), "writer", write_frames(std::move(*tx), 1, sent));
  settle(ioc);
  // The frame counts as sent, but 16,388 unread bytes exceed the 1,024 window, so the task is held
  // in finish.
  EXPECT_EQ(*sent, 1);
  EXPECT_FALSE(late_writer.is_finished());
  run(ioc, read_frames(&*rx, 1, 0));
  EXPECT_TRUE(late_writer.is_finished());
}

asio::awaitable<void> read_all(RecvHalf rx, int count, std::shared_ptr<int> good) {
  for (int i = 0; i < count; ++i) {
    AWAIT(m, rx.recv<Blob>());
    // Compares against the expected index, so a lost, repeated or swapped frame keeps the final
    // count below 200.
    if (m.has_value() && m->bytes.size() == 16 * 1024 && m->bytes[0] == static_cast<std::uint8_t>(i)) ++*good;
  }
}

TEST(MemTransport, WriterAndReaderOnTwoThreadsKeepEveryFrameInOrder) {
  asio::io_context ioc;
  // Room for two frames at most: one leaves 16,388 bytes unread, under 20,480, and a second brings
  // it to 32,776, where the writer must wait for the reader.
  Pair p = linked_pair(MemNetworkOptions{20 * 1024});
  std::optional<SendHalf> tx;
  std::optional<RecvHalf> rx;
  run(ioc, open_split(p, &tx, &rx));
  // The settle inside run left the context stopped; without this, both run calls below would
  // return at once.
  ioc.restart();
  auto sent = std::make_shared<int>(0);
  auto good = std::make_shared<int>(0);
  // Both tasks are spawned before any thread enters run, so there is work waiting and neither
  // thread returns early for lack of it.
  auto writer = vz::spawn(ioc.get_executor(), "writer", write_frames(std::move(*tx), 200, sent));
  auto reader = vz::spawn(ioc.get_executor(), "reader", read_all(std::move(*rx), 200, good));
  std::thread other([&ioc] { ioc.run(); });
  ioc.run();
  // The counters are plain ints, each changed by a single task. Reading them is sound only once
  // both threads have left run, which this join completes.
  other.join();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(reader.is_finished());
  EXPECT_EQ(*sent, 200);
  EXPECT_EQ(*good, 200);
}

// ---- Addresses ----

TEST(MemTransport, SocketAddressesAreReadStrictly) {
  // IPv6 is shortened to its canonical form and must be bracketed, as the last group of "::1:4000"
  // could be a port or part of the address. Port 0 is accepted, while a signed port is not.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"[::1]:4001", "[::1]:4001"},
      {"[0:0:0:0:0:0:0:1]:9", "[::1]:9"},
      {"10.0.0.5:0", "10.0.0.5:0"},
      {"10.0.0.5", std::nullopt},
      {"localhost:4000", std::nullopt},
      {"::1:4000", std::nullopt},
      {"[fe80::1%eth0]:4000", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_socket_address(in), want) << in;
}

#undef AWAIT

}  // namespace
}  // namespace vz_net
