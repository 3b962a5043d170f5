#pragma once
// The peer transport seen by the node: protocols, accepted streams, framed byte streams and the
// transport error.
//
// Frame, the unit on every stream:
//   offset 0, 4 bytes: N, unsigned big-endian, the number of bytes that follow (N <= 8,388,608)
//   offset 4, N bytes: one message in the compact binary encoding; bytes after the message are
//                      ignored by the decoder.
// In the chunk protocol a frame announcing a found chunk of n bytes is followed by exactly n raw
// bytes with no length prefix of their own (n <= 8,388,608).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz/result.hpp"

namespace vz_net {

// A device id: the device's Ed25519 public key, also its address on the transport.
using DeviceId = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;
// The most bytes one read of a payload asks a stream for (read_frame, read_raw).
inline constexpr std::size_t kReadPieceBytes = 64 * 1024;

// The three protocols; a connection and every stream on it carry exactly one.
enum class Proto : std::uint8_t { Pair = 0, Sync = 1, Chunk = 2 };

inline constexpr std::array<Proto, 3> kAllProtos = {Proto::Pair, Proto::Sync, Proto::Chunk};

// The protocol identifier ("vellozarn/sync/1", ...), compared as an exact byte string.
std::string_view proto_identifier(Proto p);
// The Proto whose identifier equals `id` byte for byte; nullopt for anything else.
std::optional<Proto> proto_from_identifier(std::span<const std::uint8_t> id);

// How this device currently reaches a peer.
enum class PathKind { Direct, Relayed, None };

// The transport error. Display texts come from to_string().
class [[nodiscard]] NetError {
 public:
  enum class Kind { Io, FrameTooLarge, Malformed, Unreachable, Closed, Transport, InvalidTicket };

  static NetError io(std::error_code ec) {
    NetError e(Kind::Io);
    e.io_ = ec;
    return e;
  }
  static NetError frame_too_large(std::uint64_t len) {
    NetError e(Kind::FrameTooLarge);
    e.len_ = len;
    return e;
  }
  static NetError malformed() { return NetError(Kind::Malformed); }
  static NetError unreachable() { return NetError(Kind::Unreachable); }
  static NetError closed() { return NetError(Kind::Closed); }
  static NetError transport(std::string text) {
    NetError e(Kind::Transport);
    e.text_ = std::move(text);
    return e;
  }
  static NetError invalid_ticket() { return NetError(Kind::InvalidTicket); }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  std::uint64_t length() const { return len_; }
  const std::string& text() const { return text_; }

  // "io: ...", "frame of N bytes exceeds the 8 MiB limit", "malformed message", ...
  std::string to_string() const;

  friend bool operator==(const NetError& a, const NetError& b) {
    return a.kind_ == b.kind_ && a.io_ == b.io_ && a.len_ == b.len_ && a.text_ == b.text_;
  }

 private:
  explicit NetError(Kind k) : kind_(k) {}
  Kind kind_;
  std::error_code io_;
  std::uint64_t len_ = 0;
  std::string text_;
};

// Error codes of byte streams that the platform has no errno for.
enum class StreamErrc {
  // The stream ended before the expected number of bytes arrived.
  unexpected_eof = 1,
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamErrc e);

}  // namespace vz_net

template <>
struct std::is_error_code_enum<vz_net::StreamErrc> : std::true_type {};

namespace vz_net {

// Maps a byte-stream failure: connection reset, connection aborted, broken pipe and an
// unexpected end of stream become NetError::Closed; everything else NetError::Io.
NetError closed(std::error_code ec);

// The sending direction of one bidirectional stream. Owned by one task at a time.
// Dropping it without shutdown still ends the direction gracefully: what was written is
// delivered, then the direction ends.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Queues all of `data` for sending; waits only while too much earlier data is still
  // unacknowledged. An error says the direction can no longer deliver.
  [[nodiscard]] virtual asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) = 0;
  // Pushes queued data towards the peer; an error as for write_all.
  [[nodiscard]] virtual asio::awaitable<std::error_code> flush() = 0;
  // Ends this direction after everything written has been delivered, and waits for that.
  [[nodiscard]] virtual asio::awaitable<std::error_code> shutdown() = 0;
};

// The receiving direction of one bidirectional stream. Dropping it tells the peer to stop.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills all of `out`. The stream ending first gives StreamErrc::unexpected_eof.
  [[nodiscard]] virtual asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) = 0;
};

// Writes one encoded message as one frame: the length check (nothing is written above the
// limit), then the 4-byte prefix and payload in one buffer with one write and one flush.
asio::awaitable<vz::Result<void, NetError>> write_frame(ByteWriter& w, std::span<const std::uint8_t> payload);
// Reads one frame's payload. A length above the limit gives FrameTooLarge before any payload is
// read. The payload buffer grows with the bytes that arrive (read in pieces of kReadPieceBytes), so
// a length announced by a peer holds no memory before its bytes come.
asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> read_frame(ByteReader& r);
// Reads exactly n raw bytes (n <= kMaxFrameBytes), in pieces as read_frame; n = 0 reads nothing.
asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> read_raw(ByteReader& r, std::uint64_t n);

// How a message type travels in frames. A message type M provides a specialisation:
//   static std::optional<std::vector<std::uint8_t>> encode(const M&);   // nullopt: cannot encode
//   static std::optional<M> decode(std::span<const std::uint8_t>);        // nullopt: malformed
template <class M>
struct FrameCodec;

template <class M>
asio::awaitable<vz::Result<void, NetError>> send_message(ByteWriter& w, const M& msg) {
  std::optional<std::vector<std::uint8_t>> bytes = FrameCodec<M>::encode(msg);
  if (!bytes) co_return vz::unexpected(NetError::malformed());
  co_return co_await write_frame(w, *bytes);
}

template <class M>
asio::awaitable<vz::Result<M, NetError>> recv_message(ByteReader& r) {
  auto payload = co_await read_frame(r);
  if (!payload) co_return vz::unexpected(std::move(payload).error());
  std::optional<M> msg = FrameCodec<M>::decode(*payload);
  if (!msg) co_return vz::unexpected(NetError::malformed());
  co_return std::move(*msg);
}

class SendHalf;
class RecvHalf;

// One bidirectional byte stream to one peer, carrying frames of one protocol. Moved, never
// shared; dropping it ends both directions.
class Stream {
 public:
  Stream(std::unique_ptr<ByteWriter> writer, std::unique_ptr<ByteReader> reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  // The two directions, for use by two tasks at once.
  std::pair<SendHalf, RecvHalf> split() &&;

  template <class M>
  asio::awaitable<vz::Result<void, NetError>> send(const M& msg) {
    return send_message(*writer_, msg);
  }
  template <class M>
  asio::awaitable<vz::Result<M, NetError>> recv() {
    return recv_message<M>(*reader_);
  }
  asio::awaitable<vz::Result<std::vector<std::uint8_t>, NetError>> recv_raw(std::uint64_t n) {
    return read_raw(*reader_, n);
  }
  // Ends the sending direction after everything written is delivered.
  asio::awaitable<vz::Result<void, NetError>> finish();

  ByteWriter& writer() { return *writer_; }
  ByteReader& reader() { return *reader_; }

 private:
  std::unique_ptr<ByteWriter> writer_;
  std::unique_ptr<ByteReader> reader_;
};

class SendHalf {
 public:
  explicit SendHalf(std::unique_ptr<ByteWriter> w) : writer_(std::move(w)) {}
  SendHalf(SendHalf&&) = default;
  SendHalf& operator=(SendHalf&&) = default;

  template <class M>
  asio::awaitable<vz::Result<void, NetError>> send(const M& msg) {
    return send_message(*writer_, msg);
  }
  asio::awaitable<vz::Result<void, NetError>> finish();
  ByteWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<ByteWriter> writer_;
};

class RecvHalf {
 public:
  explicit RecvHalf(std::unique_ptr<ByteReader> r) : reader_(std::move(r)) {}
  RecvHalf(RecvHalf&&) = default;
  RecvHalf& operator=(RecvHalf&&) = default;

  template <class M>
  asio::awaitable<vz::Result<M, NetError>> recv() {
    return recv_message<M>(*reader_);
  }
  ByteReader& reader() { return *reader_; }

 private:
  std::unique_ptr<ByteReader> reader_;
};

// One stream a peer opened to this device. `remote` is the key the peer proved in the
// connection's handshake, the only source of a peer's identity.
struct Incoming {
  DeviceId remote;
  Stream stream;
  Proto proto;
};

// The peer transport. Shared by the node and the daemon's session; all operations may be called
// concurrently from any task except accept, which serves one caller at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // This device's id, also its transport address.
  virtual DeviceId device_id() const = 0;
  // A new stream to `peer` carrying `proto`: Unreachable when no connection can be made, Closed
  // when the connection refuses a new stream, Transport for an endpoint failure.
  virtual asio::awaitable<vz::Result<Stream, NetError>> open(DeviceId peer, Proto proto) = 0;
  // The next accepted stream in arrival order; nullopt once closed and drained.
  virtual asio::awaitable<std::optional<Incoming>> accept() = 0;
  virtual PathKind path(const DeviceId& peer) const = 0;
  // The socket addresses this device can be reached at ("127.0.0.1:4000", "[::1]:4001").
  virtual std::vector<std::string> address_hints() const = 0;
  // Remembers an address for `peer`; a text that is not a numeric socket address is ignored.
  virtual void add_address_hint(const DeviceId& peer, std::string_view hint) = 0;
  virtual asio::awaitable<void> close() = 0;
};

}  // namespace vz_net
