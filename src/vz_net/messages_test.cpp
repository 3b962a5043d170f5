// Wire messages: exact bytes of the fixed examples, round trips of every variant, framing through a
// stream, and clean failures for damaged, truncated and random input.
#include "vz_net/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <random>

#include "vz/hex.hpp"

namespace vz_net {
namespace {

using vz_meta::DecodeError;
using vz_meta::LogId;

// An id or signature made of N equal bytes. The samples mostly give neighbouring fields different
// fill values, so swapped or shifted fields show up in a comparison.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

// ---- an in-memory stream ----

struct MemPipe {
  // Written bytes join at the back and reads take from the front, so frames come out in the order
  // they were sent.
  std::deque<std::uint8_t> bytes;
};

class MemWriter : public ByteWriter {
 public:
  explicit MemWriter(std::shared_ptr<MemPipe> p) : p_(std::move(p)) {}
  // Appends straight to the shared pipe and completes without suspending, so the bytes are
  // readable as soon as the send has finished.
  asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) override {
    p_->bytes.insert(p_->bytes.end(), data.begin(), data.end());
    co_return std::error_code();
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  // Leaves no end mark in the pipe; the reader reports the end whenever the pipe runs out of
  // bytes.
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code(); }

 private:
  std::shared_ptr<MemPipe> p_;
};

class MemReader : public ByteReader {
 public:
  explicit MemReader(std::shared_ptr<MemPipe> p) : p_(std::move(p)) {}
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) override {
    // Takes what is there, up to the requested size, and never waits for more. A test must
    // therefore write before it reads, and a missing byte shows up as an error instead of a hang.
    const std::size_t n = std::min(out.size(), p_->bytes.size());
    std::copy_n(p_->bytes.begin(), n, out.begin());
    p_->bytes.erase(p_->bytes.begin(), p_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // A short read has already consumed the remaining bytes: asking for 4 with 3 in the pipe
    // empties it and reports unexpected_eof.
    if (n < out.size()) co_return make_error_code(StreamErrc::unexpected_eof);
    co_return std::error_code();
  }

 private:
  std::shared_ptr<MemPipe> p_;
};

// A stream whose writer feeds its own reader.
struct Loop {
  // Must stay declared before stream: members are initialised in declaration order, and the writer
  // and reader are both built from this pointer.
  std::shared_ptr<MemPipe> pipe = std::make_shared<MemPipe>();
  Stream stream{std::make_unique<MemWriter>(pipe), std::make_unique<MemReader>(pipe)};

  // A copy of the bytes not yet read. Receiving removes bytes from the pipe, so tests that compare
  // the wire form call this before recv.
  Bytes written() const { return Bytes(pipe->bytes.begin(), pipe->bytes.end()); }
  // Puts raw bytes in front of the reader without going through Stream, which lets a test supply
  // frames that send would not produce.
  void feed(const Bytes& b) { pipe->bytes.insert(pipe->bytes.end(), b.begin(), b.end()); }
};

template <class T>
T run(asio::awaitable<T> aw) {
  // Each call gets its own io_context and drives the coroutine to its end on the calling thread.
  // ioc.run() returns once no work is left, so the future is ready by the time get() is called;
  // get() also rethrows an exception that left the coroutine.
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return f.get();
}

template <class M>
vz::Result<void, NetError> send(Loop& l, const M& m) {
  return run(l.stream.send(m));
}
template <class M>
vz::Result<M, NetError> recv(Loop& l) {
  return run(l.stream.recv<M>());
}

// ---- sample values ----

vz_meta::SignedReplicaState sample_replica() {
  vz_meta::SignedReplicaState s;
  s.state.store = filled<16>(0x01);
  s.state.host = filled<32>(0x02);
  s.state.container = filled<16>(0x03);
  s.state.hlc = vz_meta::Hlc(0x0123456789ABCDEFull);
  s.state.mode = vz_meta::Mode::Online;
  s.state.attached = true;
  s.state.log_seqs = {{filled<32>(0x04), 7}};
  s.state.history.max_versions = 10;
  // The second seq, 2^40, does not fit in 32 bits, so a decoder that narrowed it would fail the
  // round trip.
  s.state.synced_seqs = {{filled<32>(0x05), 3}, {filled<32>(0x06), 1ull << 40}};
  s.state.extra_files = {{filled<16>(0x07), filled<32>(0x08)}};
  s.state.free_bytes = 1ull << 36;
  // The literal is split because a hex escape takes in as many hex digits as follow: without the
  // break, the f and a of "faillant" would become part of \xA9.
  s.state.error = "disk d\xC3\xA9" "faillant";
  // Not a real signature over the state. The tests expect decoding to hand these 64 bytes back as
  // they are, without verifying them.
  s.sig = filled<64>(0x09);
  return s;
}

// At least one message of each SyncMsg variant, with the edge values next to ordinary ones: an
// empty name, the largest version and seq, empty lists, an empty envelope, and one of 300 bytes
// whose length needs a two-byte varint. The texts must stay valid UTF-8, since enc unwraps the
// result of serialize.
std::vector<SyncMsg> sample_sync_msgs() {
  const auto container = LogId::container(filled<16>(0xC0));
  return {
      SyncMsg{SyncHello{filled<32>(0xAA), kSyncProtocolVersion, "Büro-Mac", 1'700'000'000'123}},
      SyncMsg{SyncHello{filled<32>(0x00), 0xFFFF, "", 0}},
      SyncMsg{SyncHeads{}},
      SyncMsg{SyncHeads{{LogHeads{LogId::zarn(), {{filled<32>(1), 4}, {filled<32>(2), 9}}},
                         LogHeads{container, {}}}}},
      SyncMsg{SyncWant{container, filled<32>(0x33), UINT64_MAX}},
      SyncMsg{SyncOps{LogId::zarn(), {}}},
      SyncMsg{SyncOps{container, {Bytes{}, Bytes(300, 0x5A), Bytes{1, 2, 3}}}},
      SyncMsg{SyncReplica{sample_replica()}},
  };
}

// Covers the three PairMsg variants. Join appears twice so that both the default device kind and a
// recovery kind with its own id are encoded. The 120-byte key has a one-byte length and the
// 500-byte genesis a two-byte one.
std::vector<PairMsg> sample_pair_msgs() {
  vz_meta::DeviceInfo phys{filled<32>(0x10), filled<32>(0x20), "Laptop", "macos", {}};
  vz_meta::DeviceInfo recovery{filled<32>(0x11), filled<32>(0x21), "USB", "linux",
                               vz_meta::DeviceKind{vz_meta::DeviceKindRecovery{filled<16>(0x31)}}};
  return {
      PairMsg{PairJoin{phys, filled<32>(0x40)}},
      PairMsg{PairJoin{recovery, filled<32>(0x41)}},
      PairMsg{PairWelcome{UINT32_MAX, Bytes(120, 0x77), Bytes(500, 0x88)}},
      PairMsg{PairReject{"the invite has expired"}},
  };
}

// Found is only the announcement here; the raw chunk bytes that follow it in the protocol are not
// part of the message. Its lengths are the smallest possible, 0, and 8 MiB, which is 2^23 and
// takes four varint bytes.
std::vector<ChunkReply> sample_replies() {
  return {ChunkReply{ChunkFound{0}}, ChunkReply{ChunkFound{8 * 1024 * 1024}}, ChunkReply{ChunkNotHere{}},
          ChunkReply{ChunkRefused{}}};
}

std::vector<ChunkGet> sample_gets() {
  ChunkGet many{filled<16>(0x0C), {}};
  // The eight-bit counter doubles as the fill value, giving 64 different ids from 0 to 63. It
  // needs kMaxChunkGetIds to stay at 255 or less, or the loop would not end.
  for (std::uint8_t i = 0; i < kMaxChunkGetIds; ++i) many.ids.push_back(filled<32>(i));
  return {ChunkGet{filled<16>(0x0A), {}}, ChunkGet{filled<16>(0x0B), {filled<32>(0xEE)}}, many};
}

// The enc overloads give the message types one name, so the templates below can encode any of
// them. For SyncMsg and PairMsg, value() throws if a text is not UTF-8, so this is only for
// messages expected to be sendable.
Bytes enc(const SyncMsg& m) { return m.serialize().value(); }
Bytes enc(const PairMsg& m) { return m.serialize().value(); }
Bytes enc(const ChunkReply& m) { return m.serialize(); }
Bytes enc(const ChunkGet& m) { return m.to_bytes(); }

// ---- exact bytes ----

TEST(Messages, FixedEncodings) {
  // Repeats a pair of hex digits n times, which spells out an id of n equal bytes.
  auto rep = [](std::string_view byte_hex, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += byte_hex;
    return out;
  };
  struct Case {
    const char* name;
    Bytes got;
    std::string want_hex;
  };
  // Varints put the low seven bits first and set the top bit while more follow: 300 = 2 * 128 + 44
  // becomes ac 02, and 128 becomes 80 01. In the Ops case, 03 is the variant, 00 the zarn log, 02
  // the envelope count, then 02 e1 e2 is a two-byte envelope and 00 an empty one. A changed string
  // here means that the wire format has changed.
  const Case cases[] = {
      {"Found(300)", enc(ChunkReply{ChunkFound{300}}), "00ac02"},
      {"NotHere", enc(ChunkReply{ChunkNotHere{}}), "01"},
      {"Refused", enc(ChunkReply{ChunkRefused{}}), "02"},
      {"Want(zarn)", enc(SyncMsg{SyncWant{LogId::zarn(), filled<32>(0x11), 5}}), "0200" + rep("11", 32) + "05"},
      {"Want(container)", enc(SyncMsg{SyncWant{LogId::container(filled<16>(0xAB)), filled<32>(0x11), 128}}),
       "0201" + rep("ab", 16) + rep("11", 32) + "8001"},
      {"Reject(empty)", enc(PairMsg{PairReject{""}}), "0200"},
      {"ChunkGet(no ids)", enc(ChunkGet{filled<16>(0x5C), {}}), rep("5c", 16) + "00"},
      {"ChunkGet(one id)", enc(ChunkGet{filled<16>(0x5C), {filled<32>(0xEE)}}), rep("5c", 16) + "01" + rep("ee", 32)},
      {"Hello", enc(SyncMsg{SyncHello{filled<32>(0xAA), 1, "ab", 300}}), "00" + rep("aa", 32) + "01026162ac02"},
      {"Heads", enc(SyncMsg{SyncHeads{{LogHeads{LogId::zarn(), {{filled<32>(0x22), 1}}}}}}),
       "010100" "01" + rep("22", 32) + "01"},
      {"Ops", enc(SyncMsg{SyncOps{LogId::zarn(), {Bytes{0xE1, 0xE2}, Bytes{}}}}), "03000202e1e200"},
      {"Welcome", enc(PairMsg{PairWelcome{2, Bytes{0xF0}, Bytes{0x0E, 0x0F}}}), "010201f0020e0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vz::to_hex(c.got), c.want_hex);
  }
}

TEST(Messages, FramesOnTheStreamCarryTheFixedBytes) {
  {
    Loop l;
    ASSERT_TRUE(send(l, ChunkReply{ChunkFound{300}}));
    // A frame is a four-byte big-endian payload length followed by the payload, here 3 bytes.
    EXPECT_EQ(vz::to_hex(l.written()), "0000000300ac02");
  }
  {
    Loop l;
    ASSERT_TRUE(send(l, ChunkReply{ChunkNotHere{}}));
    EXPECT_EQ(vz::to_hex(l.written()), "0000000101");
  }
  {
    Loop l;
    ASSERT_TRUE(send(l, SyncMsg{SyncWant{LogId::zarn(), filled<32>(0x11), 5}}));
    // The payload is 1 variant byte, 1 log byte, 32 author bytes and 1 seq byte: 35, or 0x23. The
    // 64 digits stand for the 32 bytes of 0x11. This comparison has to come before recv, which
    // empties the pipe.
    EXPECT_EQ(vz::to_hex(l.written()), "000000230200" + std::string(64, '1') + "05");
    auto back = recv<SyncMsg>(l);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (SyncMsg{SyncWant{LogId::zarn(), filled<32>(0x11), 5}}));
  }
}

// ---- round trips ----

template <class M, class Decode>
void expect_round_trips(const std::vector<M>& msgs, Decode decode) {
  // Each message is decoded twice, once from its exact bytes and once with stray bytes behind it;
  // both must give the original.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes b = enc(msgs[i]);
    auto back = decode(b);
    // Stops before the result is dereferenced and prints the decode error, with the index from the
    // trace naming the sample.
    ASSERT_TRUE(back) << vz_meta::to_string(back.error());
    EXPECT_EQ(*back, msgs[i]);
    EXPECT_EQ(back->index(), msgs[i].index());
    // Bytes after the message are left alone.
    b.insert(b.end(), {0x02, 0xFF, 0x00});
    auto with_tail = decode(b);
    ASSERT_TRUE(with_tail);
    EXPECT_EQ(*with_tail, msgs[i]);
  }
}

TEST(Messages, EveryVariantRoundTrips) {
  expect_round_trips(sample_sync_msgs(), [](const Bytes& b) { return SyncMsg::deserialize(b); });
  expect_round_trips(sample_pair_msgs(), [](const Bytes& b) { return PairMsg::deserialize(b); });
  expect_round_trips(sample_replies(), [](const Bytes& b) { return ChunkReply::deserialize(b); });
  // ChunkGet has no variant number and so no index to compare, which is why it is checked apart.
  // The loop also holds its two encoding paths, into a given Encoder and into a new buffer, to
  // identical bytes.
  for (const auto& g : sample_gets()) {
    Bytes b = g.to_bytes();
    vz_meta::Encoder e;
    g.serialize(e);
    EXPECT_EQ(e.buffer(), b);
    auto back = ChunkGet::from_bytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
}

TEST(Messages, EveryVariantCrossesAStream) {
  // One pipe carries the four message types in turn. A frame does not say which type it holds, so
  // the receives must ask for the types in the order in which they were sent.
  Loop l;
  for (const auto& m : sample_sync_msgs()) ASSERT_TRUE(send(l, m));
  for (const auto& m : sample_pair_msgs()) ASSERT_TRUE(send(l, m));
  for (const auto& m : sample_gets()) ASSERT_TRUE(send(l, m));
  for (const auto& m : sample_replies()) ASSERT_TRUE(send(l, m));
  for (const auto& m : sample_sync_msgs()) EXPECT_EQ(recv<SyncMsg>(l).value(), m);
  for (const auto& m : sample_pair_msgs()) EXPECT_EQ(recv<PairMsg>(l).value(), m);
  for (const auto& m : sample_gets()) EXPECT_EQ(recv<ChunkGet>(l).value(), m);
  for (const auto& m : sample_replies()) EXPECT_EQ(recv<ChunkReply>(l).value(), m);
  // Nothing may be left over: each recv has to consume exactly one frame, or the next one would
  // start at the wrong byte.
  EXPECT_TRUE(l.pipe->bytes.empty());
}

// ---- failures ----

TEST(Messages, DamagedInputGivesTheRightKindOfError) {
  const Bytes author(32, 0x11);
  // A Want that is complete apart from the chosen log variant: with 0 it would decode, so with 2
  // the log id is the only cause of failure.
  auto want_with_log = [&](std::uint8_t log_variant) {
    Bytes b{0x02, log_variant};
    b.insert(b.end(), author.begin(), author.end());
    b.push_back(0x05);
    return b;
  };
  struct Case {
    const char* name;
    vz_meta::DecodeResult<void> (*decode)(const Bytes&);
    Bytes input;
    DecodeError want;
  };
  // These four adapters drop the decoded value, so the different result types fit one function
  // pointer type. They must stay without captures to convert to it.
  auto sync = [](const Bytes& b) -> vz_meta::DecodeResult<void> {
    auto r = SyncMsg::deserialize(b);
    if (!r) return vz::unexpected(r.error());
    return {};
  };
  auto pair = [](const Bytes& b) -> vz_meta::DecodeResult<void> {
    auto r = PairMsg::deserialize(b);
    if (!r) return vz::unexpected(r.error());
    return {};
  };
  auto reply = [](const Bytes& b) -> vz_meta::DecodeResult<void> {
    auto r = ChunkReply::deserialize(b);
    if (!r) return vz::unexpected(r.error());
    return {};
  };
  auto get = [](const Bytes& b) -> vz_meta::DecodeResult<void> {
    auto r = ChunkGet::from_bytes(b);
    if (!r) return vz::unexpected(r.error());
    return {};
  };
  Bytes bad_name = enc(SyncMsg{SyncHello{filled<32>(0), 1, "ab", 0}});
  // Index 35 is the first letter of the name: 1 variant byte, 32 id bytes, 1 version byte and 1
  // length byte come before it.
  bad_name[35] = 0xC3;  // a lead byte followed by 'b': not UTF-8
  // The cases pin which error wins. ff ff ff ff 0f is 2^32-1, a valid u32 varint, so it fails as
  // an unknown variant, while a sixth byte makes the varint itself bad. 80 80 80 80 10 is 2^32,
  // one more than a u32 length holds. The last case announces two ids but supplies the bytes of
  // one.
  const Case cases[] = {
      {"sync variant 5", sync, {0x05}, DecodeError::UnknownVariant},
      {"sync variant 2^32-1", sync, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, DecodeError::UnknownVariant},
      {"sync variant of 6 bytes", sync, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, DecodeError::BadVarint},
      {"want with log id 2", sync, want_with_log(2), DecodeError::UnknownVariant},
      {"hello with a bad name", sync, bad_name, DecodeError::BadUtf8},
      {"empty sync", sync, {}, DecodeError::EndOfInput},
      {"pair variant 3", pair, {0x03}, DecodeError::UnknownVariant},
      {"empty pair", pair, {}, DecodeError::EndOfInput},
      {"reject without its text", pair, {0x02, 0x05, 'a'}, DecodeError::EndOfInput},
      {"reply variant 3", reply, {0x03}, DecodeError::UnknownVariant},
      {"found without length", reply, {0x00}, DecodeError::EndOfInput},
      {"found with a 33-bit length", reply, {0x00, 0x80, 0x80, 0x80, 0x80, 0x10}, DecodeError::BadVarint},
      {"empty reply", reply, {}, DecodeError::EndOfInput},
      {"short container", get, Bytes(15, 0), DecodeError::EndOfInput},
      {"more ids than bytes", get, [] { Bytes b(16, 0); b.push_back(2); b.insert(b.end(), 32, 1); return b; }(),
       DecodeError::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.input);
    // Must be an ASSERT: error() is only meaningful once the decode is known to have failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(Messages, EveryTruncationFails) {
  auto check = [](const Bytes& full, auto decode) {
    // Stops one short of the full size, so only proper prefixes are tried. Found(0), for example,
    // is 00 00 and is cut to 0 and 1 bytes. A cut varint or a count without its elements must also
    // report EndOfInput, not a different error.
    for (std::size_t n = 0; n < full.size(); ++n) {
      auto r = decode(std::span<const std::uint8_t>(full.data(), n));
      // Inside a lambda, ASSERT leaves only that lambda, so the remaining messages are still
      // checked.
      ASSERT_FALSE(r) << "a prefix of " << n << " of " << full.size() << " bytes decoded";
      EXPECT_EQ(r.error(), DecodeError::EndOfInput);
    }
  };
  for (const auto& m : sample_sync_msgs()) check(enc(m), SyncMsg::deserialize);
  for (const auto& m : sample_pair_msgs()) check(enc(m), PairMsg::deserialize);
  for (const auto& m : sample_replies()) check(enc(m), ChunkReply::deserialize);
  for (const auto& m : sample_gets()) check(enc(m), ChunkGet::from_bytes);
}

TEST(Messages, UndecodableFramesAreMalformedAndTrailingBytesIgnored) {
  // Builds a frame by hand with the big-endian length that Stream expects; a payload of two bytes
  // gets the prefix 00 00 00 02.
  auto frame = [](Bytes payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  // The four frames are queued together, so the test also shows that a malformed frame is consumed
  // whole: the recv after it starts cleanly at the next frame.
  Loop l;
  l.feed(frame({}));                           // no message is empty
  l.feed(frame({0x05}));                       // SyncMsg variant 5
  l.feed(frame({0x01, 0xDE, 0xAD}));           // NotHere, then stray bytes
  // The top bit of 0x80 promises another byte, but the payload ends there. The decoder must stop
  // at the end of the frame.
  l.feed(frame({0x00, 0x80}));                 // Found with a cut varint
  EXPECT_EQ(recv<SyncMsg>(l).error(), NetError::malformed());
  EXPECT_EQ(recv<SyncMsg>(l).error(), NetError::malformed());
  EXPECT_EQ(recv<ChunkReply>(l).value(), ChunkReply{ChunkNotHere{}});
  auto cut = recv<ChunkReply>(l);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "malformed message");
}

TEST(Messages, AFrameOfEmptyElementsPastTheMemoryBoundIsMalformed) {
  // The largest frame, filled with the smallest elements: each takes one or two bytes on the wire
  // and tens of bytes in memory, far more in all than one message may build.
  auto filled_frame = [](std::uint8_t variant, std::size_t element_bytes) {
    // The 16 bytes held back leave room for the variant number, the log id and the count in front
    // of the elements; the ASSERT_LE below confirms that the total fits in a frame.
    const std::size_t n = (kMaxFrameBytes - 16) / element_bytes;
    vz_meta::Encoder e;
    e.variant(variant);
    // Ops names its log before the list, whereas Heads begins with the list count.
    if (variant == 3) e.put(vz_meta::LogId::zarn());
    e.count(n);
    Bytes payload = std::move(e).take();
    payload.resize(payload.size() + n * element_bytes, 0);  // empty byte strings, or (zarn log, no heads)
    return payload;
  };
  for (const auto& [name, payload] : {std::pair{"ops", filled_frame(3, 1)}, std::pair{"heads", filled_frame(1, 2)}}) {
    SCOPED_TRACE(name);
    ASSERT_LE(payload.size(), kMaxFrameBytes);
    auto r = SyncMsg::deserialize(payload);
    ASSERT_FALSE(r);
    // The payload is complete and well formed, so EndOfInput would be wrong here; what stops the
    // decoder is the bound on the memory being built.
    EXPECT_EQ(r.error(), DecodeError::TooLarge);
    EXPECT_FALSE(FrameCodec<SyncMsg>::decode(payload).has_value());  // a malformed message at the stream
  }
  // A frame of few large elements is far from the bound.
  const Bytes envelope(kMaxFrameBytes - 64, 0x5A);
  // The 64 bytes left free hold the variant, log id, envelope count and length prefix. The message
  // is about as large on the wire as the refused ones but has a single element, so it must decode.
  auto big = SyncMsg::deserialize(enc(SyncMsg{SyncOps{vz_meta::LogId::zarn(), {envelope}}}));
  ASSERT_TRUE(big) << vz_meta::to_string(big.error());
  EXPECT_EQ(std::get<SyncOps>(big->value).envelopes.at(0), envelope);
}

TEST(Messages, TextsThatAreNotUtf8AreNotSent) {
  // The name is valid and only the platform is not, so this case fails unless the second text of a
  // Join is checked too.
  vz_meta::DeviceInfo info{filled<32>(1), filled<32>(2), "ok", "mac\xFFos", {}};
  auto replica = sample_replica();
  replica.state.error = std::string("\xED\xA0\x80");  // a surrogate
  // C0 AF is an overlong form of the slash, which UTF-8 forbids even though its bits could be
  // decoded.
  const SyncMsg bad_sync[] = {SyncMsg{SyncHello{filled<32>(0), 1, "\xC0\xAF", 0}}, SyncMsg{SyncReplica{replica}}};
  const PairMsg bad_pair[] = {PairMsg{PairReject{"file /tmp/\xFE"}}, PairMsg{PairJoin{info, filled<32>(3)}}};
  for (const auto& m : bad_sync) {
    EXPECT_FALSE(m.serialize());
    Loop l;
    // Stream reports the nullopt from serialize as a malformed message, and the empty pipe shows
    // that no part of a frame, not even its length, went out.
    EXPECT_EQ(send(l, m).error(), NetError::malformed());
    EXPECT_TRUE(l.written().empty());
  }
  for (const auto& m : bad_pair) {
    EXPECT_FALSE(m.serialize());
    Loop l;
    EXPECT_EQ(send(l, m).error(), NetError::malformed());
    EXPECT_TRUE(l.written().empty());
  }
}

// Random and mutated payloads give a message or a clean error, never a crash; whatever decodes
// encodes again to a value that decodes to the same message.
template <class M, class Decode, class Encode>
void fuzz_decoder(const std::vector<Bytes>& seeds, Decode decode, Encode encode, std::mt19937& rng) {
  // Draws int and casts later, because the standard does not allow uniform_int_distribution over
  // eight-bit types.
  std::uniform_int_distribution<int> byte(0, 255);
  // A refused input is a pass. For an accepted one the messages are compared, not the bytes, since
  // the input may carry ignored bytes after the message that the new encoding lacks.
  auto probe = [&](const Bytes& input) {
    auto r = decode(input);
    if (!r) return;
    Bytes again = encode(*r);
    auto back = decode(again);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *r);
  };
  // The lengths run from 0 to 79, so empty input occurs too. On even rounds the first byte lands
  // in 0 to 5: the five SyncMsg variants plus the first unknown number. For ChunkGet that byte is
  // merely part of the container id.
  for (int i = 0; i < 1500; ++i) {
    Bytes b(static_cast<std::size_t>(rng() % 80));
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    // Steer part of the random inputs to valid variant numbers so their bodies get exercised.
    if (!b.empty() && i % 2 == 0) b[0] %= 6;
    probe(b);
  }
  // Starting from valid encodings reaches fields deep inside a message that purely random bytes
  // would seldom get to.
  for (const auto& seed : seeds) {
    for (int i = 0; i < 300; ++i) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Deletions can empty the buffer, and the next edit would then take a remainder by zero; the
      // check ends the edits first.
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = rng() % b.size();
        // Overwrites a byte, flips one bit, deletes a byte or inserts one before the position. The
        // last two shift what follows, so lengths and counts no longer match their contents.
        switch (rng() % 4) {
          case 0: b[at] = static_cast<std::uint8_t>(byte(rng)); break;
          case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 2: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng)));
        }
      }
      probe(b);
    }
  }
}

TEST(Messages, RandomAndMutatedPayloadsFailCleanly) {
  // A fixed seed makes a failure repeatable with the same standard library. The generator is
  // shared by reference, so adding samples or reordering the calls below changes the inputs that
  // later decoders see.
  std::mt19937 rng(20240611);
  std::vector<Bytes> sync_seeds, pair_seeds, reply_seeds, get_seeds;
  for (const auto& m : sample_sync_msgs()) sync_seeds.push_back(enc(m));
  for (const auto& m : sample_pair_msgs()) pair_seeds.push_back(enc(m));
  for (const auto& m : sample_replies()) reply_seeds.push_back(enc(m));
  for (const auto& m : sample_gets()) get_seeds.push_back(enc(m));
  // The eight sync seeds give 8 * 300 mutated inputs on top of the 1500 random ones. value()
  // throws if a decoded message holds a text that is not UTF-8, so this also checks that the
  // decoder accepts no text that the encoder would refuse.
  fuzz_decoder<SyncMsg>(sync_seeds, [](const Bytes& b) { return SyncMsg::deserialize(b); },
                        [](const SyncMsg& m) { return m.serialize().value(); }, rng);
  fuzz_decoder<PairMsg>(pair_seeds, [](const Bytes& b) { return PairMsg::deserialize(b); },
                        [](const PairMsg& m) { return m.serialize().value(); }, rng);
  fuzz_decoder<ChunkReply>(reply_seeds, [](const Bytes& b) { return ChunkReply::deserialize(b); },
                           [](const ChunkReply& m) { return m.serialize(); }, rng);
  fuzz_decoder<ChunkGet>(get_seeds, [](const Bytes& b) { return ChunkGet::from_bytes(b); },
                         [](const ChunkGet& m) { return m.to_bytes(); }, rng);
}

}  // namespace
}  // namespace vz_net
