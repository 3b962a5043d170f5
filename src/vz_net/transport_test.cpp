// Framing over an in-memory byte pipe: limits in both directions, short streams, the failure
// mapping and the display texts.
#include "vz_net/transport.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>

namespace vz_net {

// A message whose encoding is its bytes; an empty frame does not decode.
struct TestMsg {
  std::vector<std::uint8_t> bytes;
  // When false, encode gives nullopt, which send_message turns into Malformed before it reaches
  // write_frame.
  bool encodable = true;
};

template <>
struct FrameCodec<TestMsg> {
  static std::optional<std::vector<std::uint8_t>> encode(const TestMsg& m) {
    if (!m.encodable) return std::nullopt;
    return m.bytes;
  }
  static std::optional<TestMsg> decode(std::span<const std::uint8_t> b) {
    // The nullopt makes recv_message report Malformed, the result the empty-frame case expects.
    if (b.empty()) return std::nullopt;
    return TestMsg{{b.begin(), b.end()}};
  }
};

namespace {

// Bytes written to the writer are readable from the reader; after shutdown the reader sees the
// end of the stream. A read that cannot be satisfied before the end fails as a real stream would.
struct Pipe {
  std::deque<std::uint8_t> bytes;
  bool ended = false;
  // Counts write_all calls, so a test can tell one combined write from a separate prefix and
  // payload, and can see that a refused send wrote nothing.
  std::size_t writes = 0;
  std::size_t largest_read = 0;  // the most bytes one read asked for
};

// Appends to the shared Pipe and completes without ever suspending, so a reader run afterwards
// finds all the bytes in place.
class PipeWriter : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) override {
    ++p_->writes;
    p_->bytes.insert(p_->bytes.end(), data.begin(), data.end());
    co_return std::error_code();
  }
  // Nothing to push: the bytes are visible to the reader as soon as write_all has run.
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  asio::awaitable<std::error_code> shutdown() override {
    p_->ended = true;
    co_return std::error_code();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeReader : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) override {
    // Recorded before the size is cut down to what is there, so it shows what the caller asked for
    // even when only a few bytes arrive.
    p_->largest_read = std::max(p_->largest_read, out.size());
    std::size_t n = std::min(out.size(), p_->bytes.size());
    std::copy_n(p_->bytes.begin(), n, out.begin());
    p_->bytes.erase(p_->bytes.begin(), p_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // A short read has already taken the bytes that were there, and it fails at once instead of
    // waiting for more. Tests must therefore fill the pipe before they read.
    if (n < out.size()) co_return make_error_code(StreamErrc::unexpected_eof);
    co_return std::error_code();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

// Drives one coroutine to its end on a private io_context. ioc.run() returns once no work is left,
// so the future is ready when f.get() is called; an exception thrown in the coroutine is rethrown
// there. This suits the pipe because none of its operations waits for an outside event.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return f.get();
}

// Member order matters: `pipe` is initialised first, and the initialiser of `stream` copies it
// into both ends. The test keeps its own pointer to fill and inspect the bytes.
struct PipeStream {
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  Stream stream{std::make_unique<PipeWriter>(pipe), std::make_unique<PipeReader>(pipe)};
};

// The message is taken by value so that this coroutine's frame owns it: Stream::send passes on
// only a reference, which has to stay valid until the awaited send is done. The stream is held by
// reference and must outlive the run.
asio::awaitable<vz::Result<void, NetError>> send(Stream& s, TestMsg m) { co_return co_await s.send(m); }
asio::awaitable<vz::Result<TestMsg, NetError>> recv(Stream& s) { co_return co_await s.recv<TestMsg>(); }
asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> recv_raw(Stream& s, std::uint64_t n) {
  co_return co_await s.recv_raw(n);
}

// Appends the big-endian length by shifting; each cast keeps the low 8 bits. For example 8388609
// is 0x00800001 and becomes 00 80 00 01.
void put_prefix(Pipe& p, std::uint32_t n) {
  p.bytes.push_back(static_cast<std::uint8_t>(n >> 24));
  p.bytes.push_back(static_cast<std::uint8_t>(n >> 16));
  p.bytes.push_back(static_cast<std::uint8_t>(n >> 8));
  p.bytes.push_back(static_cast<std::uint8_t>(n));
}

TEST(Framing, LargestFrameRoundTripsAndOneMoreByteIsRefusedBeforeWriting) {
  PipeStream ps;
  TestMsg big{std::vector<std::uint8_t>(kMaxFrameBytes, 0x5a)};
  // Distinct first and last bytes make a payload that is shifted or cut at either end fail the
  // comparison below.
  big.bytes.front() = 1;
  big.bytes.back() = 2;
  ASSERT_TRUE(run(send(ps.stream, big)).has_value());
  EXPECT_EQ(ps.pipe->writes, 1u);  // prefix and payload in one write
  EXPECT_EQ(ps.pipe->bytes.size(), kMaxFrameBytes + 4);
  // The length 8,388,608 is 0x00800000, so the prefix is 00 80 00 00; a little-endian prefix would
  // have 00 in the second place.
  EXPECT_EQ(ps.pipe->bytes[0], 0x00);
  EXPECT_EQ(ps.pipe->bytes[1], 0x80);
  auto got = run(recv(ps.stream));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, big.bytes);

  // The receive above drained the pipe, so finding it empty after this send proves that not even a
  // prefix was written. The write count must also stay at 1.
  TestMsg over{std::vector<std::uint8_t>(kMaxFrameBytes + 1, 1)};
  auto r = run(send(ps.stream, over));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError::frame_too_large(8388609));
  EXPECT_EQ(r.error().to_string(), "frame of 8388609 bytes exceeds the 8 MiB limit");
  EXPECT_TRUE(ps.pipe->bytes.empty());
  EXPECT_EQ(ps.pipe->writes, 1u);
}

TEST(Framing, OversizedPrefixIsRefusedWithoutReadingThePayload) {
  PipeStream ps;
  put_prefix(*ps.pipe, 8388609);
  // These ten bytes stand where the payload would start; all of them must still be there after the
  // refusal.
  ps.pipe->bytes.insert(ps.pipe->bytes.end(), 10, 7);
  auto r = run(recv(ps.stream));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError::frame_too_large(8388609));
  EXPECT_EQ(ps.pipe->bytes.size(), 10u);  // nothing after the prefix was taken
}

// A peer that announces the largest frame (or chunk) and sends a few bytes must not make this side
// hold 8 MiB per stream: the payload is read, and its buffer grown, in bounded pieces.
TEST(Framing, AnnouncedLengthHoldsNoMemoryBeforeItsBytesArrive) {
  PipeStream frame;
  put_prefix(*frame.pipe, kMaxFrameBytes);
  frame.pipe->bytes.insert(frame.pipe->bytes.end(), 10, 7);
  auto f = run(recv(frame.stream));
  ASSERT_FALSE(f.has_value());
  // The first payload read asks for at most 65,536 bytes and finds 10, so it ends in
  // unexpected_eof, which is reported as Closed.
  EXPECT_EQ(f.error(), NetError::closed());
  EXPECT_LE(frame.pipe->largest_read, kReadPieceBytes);

  // The raw path has no prefix, so here the ten bytes are the start of the body itself and the
  // announced length is the argument.
  PipeStream chunk;
  chunk.pipe->bytes.assign(10, 7);
  auto c = run(recv_raw(chunk.stream, kMaxFrameBytes));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), NetError::closed());
  EXPECT_LE(chunk.pipe->largest_read, kReadPieceBytes);
}

TEST(Framing, ShortAndOddFrames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    std::optional<NetError> want;  // nullopt: decodes
  };
  // The cut payload announces 5 bytes and delivers 2, while the last case announces 1 and delivers
  // it. Running out of bytes gives Closed whether it happens in the prefix or in the payload;
  // Malformed is kept for a complete frame that does not decode.
  const std::vector<Case> cases = {
      {"empty frame", {0, 0, 0, 0}, NetError::malformed()},
      {"two of four prefix bytes", {0, 0}, NetError::closed()},
      {"nothing at all", {}, NetError::closed()},
      {"payload cut short", {0, 0, 0, 5, 1, 2}, NetError::closed()},
      {"one byte", {0, 0, 0, 1, 9}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new pipe for each case keeps unread bytes of one from becoming the prefix of the next.
    PipeStream ps;
    ps.pipe->bytes.assign(c.wire.begin(), c.wire.end());
    auto r = run(recv(ps.stream));
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      // The expected payload is fixed because just one case decodes; another decoding case would
      // need its own expected bytes.
      EXPECT_EQ(r->bytes, std::vector<std::uint8_t>{9});
    }
  }
  EXPECT_EQ(NetError::closed().to_string(), "connection closed");
}

TEST(Framing, UnencodableMessageWritesNothing) {
  PipeStream ps;
  TestMsg m{{1, 2, 3}, false};
  auto r = run(send(ps.stream, m));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError::malformed());
  EXPECT_EQ(ps.pipe->writes, 0u);
}

// The steps share one pipe and depend on their order: the zero-length and the oversized read must
// both leave the three bytes for the third read, which drains the pipe for the last.
TEST(Framing, RawBodies) {
  PipeStream ps;
  ps.pipe->bytes = {1, 2, 3};
  auto empty = run(recv_raw(ps.stream, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ps.pipe->bytes.size(), 3u);
  auto over = run(recv_raw(ps.stream, kMaxFrameBytes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), NetError::frame_too_large(kMaxFrameBytes + 1));
  auto three = run(recv_raw(ps.stream, 3));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, (std::vector<std::uint8_t>{1, 2, 3}));
  // Nothing is left, so even a single byte meets the end of the stream.
  auto cut = run(recv_raw(ps.stream, 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), NetError::closed());
}

TEST(Framing, FailureMapping) {
  // The flag says whether the code must map to Closed. A reset appears twice, in the generic
  // category and as ECONNRESET in the system category, since the mapping has to recognise both.
  const std::vector<std::pair<std::error_code, bool>> cases = {
      {std::make_error_code(std::errc::connection_reset), true},
      {std::make_error_code(std::errc::connection_aborted), true},
      {std::make_error_code(std::errc::broken_pipe), true},
      {make_error_code(StreamErrc::unexpected_eof), true},
      {std::error_code(ECONNRESET, std::system_category()), true},
      {std::make_error_code(std::errc::permission_denied), false},
      {std::make_error_code(std::errc::timed_out), false},
      {std::make_error_code(std::errc::io_error), false},
  };
  for (const auto& [ec, is_closed] : cases) {
    NetError e = closed(ec);
    if (is_closed) {
      EXPECT_EQ(e, NetError::closed()) << ec.message();
    } else {
      EXPECT_EQ(e.kind(), NetError::Kind::Io) << ec.message();
      EXPECT_EQ(e.to_string(), "io: " + ec.message());
    }
  }
}

TEST(Framing, DisplayTexts) {
  // The factory only stores the length and does not compare it with the limit, so a small number
  // serves to check the text.
  EXPECT_EQ(NetError::frame_too_large(9).to_string(), "frame of 9 bytes exceeds the 8 MiB limit");
  EXPECT_EQ(NetError::malformed().to_string(), "malformed message");
  EXPECT_EQ(NetError::unreachable().to_string(), "peer is not reachable");
  EXPECT_EQ(NetError::closed().to_string(), "connection closed");
  EXPECT_EQ(NetError::transport("boom").to_string(), "transport: boom");
  EXPECT_EQ(NetError::invalid_ticket().to_string(), "invalid ticket");
}

TEST(Framing, ProtocolIdentifiersMatchExactly) {
  // Passes the characters as raw bytes with an explicit length, so no terminator takes part in the
  // match.
  auto id = [](std::string_view s) {
    return proto_from_identifier({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(proto_identifier(Proto::Pair), "vellozarn/pair/1");
  EXPECT_EQ(proto_identifier(Proto::Sync), "vellozarn/sync/1");
  EXPECT_EQ(proto_identifier(Proto::Chunk), "vellozarn/chunk/1");
  EXPECT_EQ(id("vellozarn/pair/1"), Proto::Pair);
  EXPECT_EQ(id("vellozarn/sync/1"), Proto::Sync);
  EXPECT_EQ(id("vellozarn/chunk/1"), Proto::Chunk);
  // Near misses of the sync identifier: another version digit, a missing one, a trailing space and
  // upper case. Matching by prefix, trimming or folding case would let one of them through.
  for (std::string_view bad : {"vellozarn/sync/2", "vellozarn/sync/", "vellozarn/sync/1 ", "VELLOZARN/SYNC/1", ""}) {
    EXPECT_FALSE(id(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vz_net
