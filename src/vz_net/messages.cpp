/*
 * Turns the peer protocol messages into their binary encoding and back, leaving the byte work to
 * the vz_meta encoder and decoder. SyncMsg and PairMsg pass a text check first and give nullopt
 * when it fails; ChunkGet and ChunkReply carry no text, so they encode without one. The
 * deserialize functions and from_bytes keep the decode error, while the FrameCodec decoders reduce
 * it to nullopt.
 */
#include "vz_net/messages.hpp"

#include <utility>

namespace vz_net {
namespace {

using vz_meta::valid_utf8;

// The encoder stops the process on a text that is not UTF-8. Message texts can come from outside
// this process (device names, error texts naming files), so they are checked first and such a
// message is reported as unencodable instead.
bool texts_valid(const SyncMsg& m) {
  if (const auto* hello = m.get_if<SyncMsg::Hello>()) return valid_utf8(hello->device_name);
  if (const auto* rep = m.get_if<SyncMsg::Replica>()) {
    const auto& error = rep->state.state.error;
    // The error is optional: an absent one has no text to reject, so the message passes.
    return !error || valid_utf8(*error);
  }
  // Heads, Want and Ops hold ids, numbers and raw envelope bytes. A new variant with a text field
  // needs its own check above.
  return true;
}

bool texts_valid(const PairMsg& m) {
  if (const auto* join = m.get_if<PairMsg::Join>())
    return valid_utf8(join->info.name) && valid_utf8(join->info.platform);
  if (const auto* reject = m.get_if<PairMsg::Reject>()) return valid_utf8(reject->reason);
  // Welcome carries only a number and byte strings.
  return true;
}

template <class M>
std::optional<M> frame_decode(std::span<const std::uint8_t> bytes) {
  auto r = vz_meta::decode_from<M>(bytes);
  if (!r) return std::nullopt;
  // Moves the message out of the result, so its vectors and strings are not copied.
  return std::move(r).value();
}

}  // namespace

std::optional<Bytes> SyncMsg::serialize() const {
  if (!texts_valid(*this)) return std::nullopt;
  return vz_meta::encode_to_vec(*this);
}

vz_meta::DecodeResult<SyncMsg> SyncMsg::deserialize(std::span<const std::uint8_t> bytes) {
  return vz_meta::decode_from<SyncMsg>(bytes);
}

std::optional<Bytes> PairMsg::serialize() const {
  if (!texts_valid(*this)) return std::nullopt;
  return vz_meta::encode_to_vec(*this);
}

vz_meta::DecodeResult<PairMsg> PairMsg::deserialize(std::span<const std::uint8_t> bytes) {
  return vz_meta::decode_from<PairMsg>(bytes);
}

Bytes ChunkGet::to_bytes() const { return vz_meta::encode_to_vec(*this); }

vz_meta::DecodeResult<ChunkGet> ChunkGet::from_bytes(std::span<const std::uint8_t> bytes) {
  return vz_meta::decode_from<ChunkGet>(bytes);
}

Bytes ChunkReply::serialize() const { return vz_meta::encode_to_vec(*this); }

vz_meta::DecodeResult<ChunkReply> ChunkReply::deserialize(std::span<const std::uint8_t> bytes) {
  return vz_meta::decode_from<ChunkReply>(bytes);
}

std::optional<SyncMsg> FrameCodec<SyncMsg>::decode(std::span<const std::uint8_t> b) {
  return frame_decode<SyncMsg>(b);
}
std::optional<PairMsg> FrameCodec<PairMsg>::decode(std::span<const std::uint8_t> b) {
  return frame_decode<PairMsg>(b);
}
std::optional<ChunkGet> FrameCodec<ChunkGet>::decode(std::span<const std::uint8_t> b) {
  return frame_decode<ChunkGet>(b);
}
std::optional<ChunkReply> FrameCodec<ChunkReply>::decode(std::span<const std::uint8_t> b) {
  return frame_decode<ChunkReply>(b);
}

}  // namespace vz_net
