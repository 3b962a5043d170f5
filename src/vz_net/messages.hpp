#pragma once
// The messages of the three peer protocols. Each travels as the payload of one frame (transport.hpp)
// in the compact binary encoding (vz_meta/encoding.hpp); an enumeration starts with its variant
// number as a varint (at most 5 bytes), then that variant's fields in order.
//
//   LogId        00 (zarn log) | 01 + container id [16]
//
//   SyncMsg      00 Hello    zarn id [32], protocol version u16, device name text, clock ms u64
//                01 Heads    seq of (LogId, seq of (author [32], highest seq u64))
//                02 Want     LogId, author [32], first seq wanted u64
//                03 Ops      LogId, seq of byte strings (each one whole encoded OpEnvelope)
//                04 Replica  SignedReplicaState (the state's fields, then the 64-byte signature)
//
//   PairMsg      00 Join     DeviceInfo of the joining device, join proof [32]
//                01 Welcome  zarn key epoch u32, sealed zarn key bytes, genesis envelope bytes
//                02 Reject   reason text
//
//   ChunkGet     container id [16], seq of chunk ids [32] (no variant number)
//
//   ChunkReply   00 Found    n u32: exactly n raw bytes (the stored chunk) follow the frame
//                01 NotHere
//                02 Refused  the whole request is refused; the only reply on the stream
//
// Exchange per stream:
//   pairing  joiner sends one Join; the inviter answers one Welcome or one Reject, then ends.
//   sync     each side sends Hello first, then any SyncMsg in any order.
//   chunk    requester sends one ChunkGet; the server answers one Refused, or one reply per id in
//            request order (each Found followed by its raw bytes), then ends.
//
// Decoding reads one message from the front of a byte slice; bytes after it are left unread. Every
// decoding failure of a received frame becomes NetError::Malformed at the stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vz_meta/device.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_meta/record.hpp"
#include "vz_meta/replica.hpp"
#include "vz_meta/types.hpp"
#include "vz_net/transport.hpp"

namespace vz_net {

using vz_meta::Id16;
using vz_meta::Id32;
using Bytes = std::vector<std::uint8_t>;

// The sync protocol version this system sends in its Hello.
inline constexpr std::uint16_t kSyncProtocolVersion = 1;
// The most chunk ids one ChunkGet may carry; a server refuses longer lists.
inline constexpr std::size_t kMaxChunkGetIds = 64;

// ---- Sync ----

// The first message of each side of a sync session.
struct SyncHello {
  Id32 zarn_id{};
  std::uint16_t version = kSyncProtocolVersion;
  std::string device_name;
  // The sender's wall clock, milliseconds since the Unix epoch.
  std::uint64_t clock_ms = 0;
  VZ_META_RECORD(SyncHello, zarn_id, version, device_name, clock_ms)
};

// The heads of one log: per author, the highest seq the sender holds.
struct LogHeads {
  vz_meta::LogId log;
  vz_meta::AuthorSeqs heads;
  VZ_META_RECORD(LogHeads, log, heads)
};

struct SyncHeads {
  std::vector<LogHeads> logs;
  VZ_META_RECORD(SyncHeads, logs)
};

// A request for `author`'s operations of `log` from seq `from_seq` on.
struct SyncWant {
  vz_meta::LogId log;
  Id32 author{};
  std::uint64_t from_seq = 0;
  VZ_META_RECORD(SyncWant, log, author, from_seq)
};

// Operations of one log, each the complete encoding of one envelope, sent as stored.
struct SyncOps {
  vz_meta::LogId log;
  std::vector<Bytes> envelopes;
  VZ_META_RECORD(SyncOps, log, envelopes)
};

struct SyncReplica {
  vz_meta::SignedReplicaState state;
  VZ_META_RECORD(SyncReplica, state)
};

// One message of a sync session.
struct SyncMsg {
  using Hello = SyncHello;
  using Heads = SyncHeads;
  using Want = SyncWant;
  using Ops = SyncOps;
  using Replica = SyncReplica;
  std::variant<Hello, Heads, Want, Ops, Replica> value;
  VZ_META_VARIANT(SyncMsg)

  // The encoding; nullopt when a text in the message is not valid UTF-8 (nothing to send).
  std::optional<Bytes> serialize() const;
  // One message from the front of `bytes`.
  static vz_meta::DecodeResult<SyncMsg> deserialize(std::span<const std::uint8_t> bytes);
};

// ---- Pairing ----

// A device asks to join; `proof` shows that it knows the invite secret (see ticket.hpp).
struct PairJoin {
  vz_meta::DeviceInfo info;
  Id32 proof{};
  VZ_META_RECORD(PairJoin, info, proof)
};

// The join was approved: the current zarn key sealed to the joining device and the zarn's genesis.
struct PairWelcome {
  std::uint32_t epoch = 0;
  Bytes sealed_key;
  // The complete encoding of the zarn's genesis envelope.
  Bytes genesis;
  VZ_META_RECORD(PairWelcome, epoch, sealed_key, genesis)
};

struct PairReject {
  std::string reason;
  VZ_META_RECORD(PairReject, reason)
};

// One message of the pairing protocol.
struct PairMsg {
  using Join = PairJoin;
  using Welcome = PairWelcome;
  using Reject = PairReject;
  std::variant<Join, Welcome, Reject> value;
  VZ_META_VARIANT(PairMsg)

  // The encoding; nullopt when a text in the message is not valid UTF-8.
  std::optional<Bytes> serialize() const;
  static vz_meta::DecodeResult<PairMsg> deserialize(std::span<const std::uint8_t> bytes);
};

// ---- Chunks ----

// The one request of a chunk stream: chunks of `container`, replies wanted in the order of `ids`.
struct ChunkGet {
  Id16 container{};
  std::vector<Id32> ids;
  VZ_META_RECORD(ChunkGet, container, ids)

  // Appends the encoding to `enc`.
  void serialize(vz_meta::Encoder& enc) const { encode(enc); }
  // The encoding in a new buffer.
  Bytes to_bytes() const;
  // A request from the front of `bytes`.
  static vz_meta::DecodeResult<ChunkGet> from_bytes(std::span<const std::uint8_t> bytes);
};

// The serving device holds the chunk; exactly `len` raw bytes follow the frame.
struct ChunkFound {
  std::uint32_t len = 0;
  VZ_META_RECORD(ChunkFound, len)
};
// The serving device holds no intact copy.
struct ChunkNotHere {
  VZ_META_RECORD(ChunkNotHere)
};
// The whole request is refused.
struct ChunkRefused {
  VZ_META_RECORD(ChunkRefused)
};

// One reply per requested chunk id, in request order (or a lone Refused).
struct ChunkReply {
  using Found = ChunkFound;
  using NotHere = ChunkNotHere;
  using Refused = ChunkRefused;
  std::variant<Found, NotHere, Refused> value;
  VZ_META_VARIANT(ChunkReply)

  Bytes serialize() const;
  static vz_meta::DecodeResult<ChunkReply> deserialize(std::span<const std::uint8_t> bytes);
};

// ---- Framing ----

template <>
struct FrameCodec<SyncMsg> {
  static std::optional<Bytes> encode(const SyncMsg& m) { return m.serialize(); }
  static std::optional<SyncMsg> decode(std::span<const std::uint8_t> b);
};

template <>
struct FrameCodec<PairMsg> {
  static std::optional<Bytes> encode(const PairMsg& m) { return m.serialize(); }
  static std::optional<PairMsg> decode(std::span<const std::uint8_t> b);
};

template <>
struct FrameCodec<ChunkGet> {
  static std::optional<Bytes> encode(const ChunkGet& m) { return m.to_bytes(); }
  static std::optional<ChunkGet> decode(std::span<const std::uint8_t> b);
};

template <>
struct FrameCodec<ChunkReply> {
  static std::optional<Bytes> encode(const ChunkReply& m) { return m.serialize(); }
  static std::optional<ChunkReply> decode(std::span<const std::uint8_t> b);
};

}  // namespace vz_net
