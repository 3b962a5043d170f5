/*
 * Carries messages over a byte stream as frames: a 4-byte big-endian length, then the payload.
 * Both directions refuse a length above kMaxFrameBytes before moving any payload. Reads share one
 * loop that takes the payload in pieces, and stream errors pass through closed(), which separates
 * a peer that has gone from other I/O failures. The rest names the protocols, words the errors,
 * and splits a stream or ends its sending side.
 */
#include "vz_net/transport.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vz_net {

std::string_view proto_identifier(Proto p) {
  switch (p) {
    case Proto::Pair: return "vellozarn/pair/1";
    case Proto::Sync: return "vellozarn/sync/1";
    case Proto::Chunk: return "vellozarn/chunk/1";
  }
  vz::fatal("proto value");
}

// The size is compared first, so a prefix or a longer identifier does not match. Only protocols
// listed in kAllProtos can be found.
std::optional<Proto> proto_from_identifier(std::span<const std::uint8_t> id) {
  for (Proto p : kAllProtos) {
    std::string_view want = proto_identifier(p);
    if (id.size() == want.size() && std::memcmp(id.data(), want.data(), want.size()) == 0) return p;
  }
  return std::nullopt;
}

std::string NetError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.message();
    case Kind::FrameTooLarge: return fmt::format("frame of {} bytes exceeds the 8 MiB limit", len_);
    case Kind::Malformed: return "malformed message";
    case Kind::Unreachable: return "peer is not reachable";
    case Kind::Closed: return "connection closed";
    case Kind::Transport: return "transport: " + text_;
    case Kind::InvalidTicket: return "invalid ticket";
  }
  vz::fatal("net error kind");
}

namespace {

class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vz_net.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::unexpected_eof: return "unexpected end of stream";
    }
    return "unknown stream error";
  }
};

}  // namespace

// Error categories are compared by address, so all codes must refer to this one object.
const std::error_category& stream_category() {
  static const StreamCategory cat;
  return cat;
}

std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }

// An end of stream counts as closed whether it comes between frames or in the middle of one.
NetError closed(std::error_code ec) {
  if (ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == std::errc::broken_pipe ||
      ec == StreamErrc::unexpected_eof) {
    return NetError::closed();
  }
  return NetError::io(ec);
}

// `payload` must stay valid until it has been copied into `buf`, and `w` until the coroutine ends.
asio::awaitable<vz::Result<void, NetError>> write_frame(ByteWriter& w, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n > kMaxFrameBytes) co_return vz::unexpected(NetError::frame_too_large(n));
  std::vector<std::uint8_t> buf(n + 4);
  // A payload of 300 bytes gets the prefix 00 00 01 2C.
  buf[0] = static_cast<std::uint8_t>(n >> 24);
  buf[1] = static_cast<std::uint8_t>(n >> 16);
  buf[2] = static_cast<std::uint8_t>(n >> 8);
  buf[3] = static_cast<std::uint8_t>(n);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buf.data() + 4, payload.data(), n);
  if (std::error_code ec = co_await w.write_all(std::move(buf))) co_return vz::unexpected(closed(ec));
  if (std::error_code ec = co_await w.flush()) co_return vz::unexpected(closed(ec));
  co_return vz::Result<void, NetError>();
}

namespace {

// The buffer grows with what arrives, so a length announced by a peer costs memory only once its
// bytes come.
asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> read_payload(ByteReader& r, std::uint64_t n) {
  std::vector<std::uint8_t> payload;
  payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReadPieceBytes)));
  while (payload.size() < n) {
    const std::size_t at = payload.size();
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, kReadPieceBytes));
    payload.resize(at + piece);
    // The span is taken after the resize, which may move the buffer, and covers only the new
    // piece, so earlier bytes stay as they are.
    if (std::error_code ec = co_await r.read_exact(std::span(payload).subspan(at)))
      co_return vz::unexpected(closed(ec));
  }
  co_return payload;
}

}  // namespace

asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> read_frame(ByteReader& r) {
  std::array<std::uint8_t, 4> len{};
  if (std::error_code ec = co_await r.read_exact(len)) co_return vz::unexpected(closed(ec));
  // The bytes are widened first, since shifting a promoted int left by 24 could reach its sign
  // bit.
  const std::uint64_t n = (std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) |
                          (std::uint64_t{len[2]} << 8) | std::uint64_t{len[3]};
  // The refused payload stays unread, so the stream is no longer at the start of a frame.
  if (n > kMaxFrameBytes) co_return vz::unexpected(NetError::frame_too_large(n));
  co_return co_await read_payload(r, n);
}

// For bytes without a length prefix: the caller must already know `n`.
asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> read_raw(ByteReader& r, std::uint64_t n) {
  if (n > kMaxFrameBytes) co_return vz::unexpected(NetError::frame_too_large(n));
  co_return co_await read_payload(r, n);
}

// Moves both ends out, so finish() must not be called on this stream afterwards: it dereferences
// `writer_`.
std::pair<SendHalf, RecvHalf> Stream::split() && {
  return {SendHalf(std::move(writer_)), RecvHalf(std::move(reader_))};
}

namespace {

// Holds only a reference, so the writer's owner must outlive the awaited operation.
asio::awaitable<vz::Result<void, NetError>> finish_writer(ByteWriter& w) {
  if (std::error_code ec = co_await w.shutdown()) co_return vz::unexpected(closed(ec));
  co_return vz::Result<void, NetError>();
}

}  // namespace

asio::awaitable<vz::Result<void, NetError>> Stream::finish() { return finish_writer(*writer_); }

asio::awaitable<vz::Result<void, NetError>> SendHalf::finish() { return finish_writer(*writer_); }

}  // namespace vz_net
