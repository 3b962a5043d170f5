#pragma once
// The operation envelope: the unit in which every operation is authored, signed, stored, exchanged
// and folded.
//
// Layout (compact binary encoding, fields in this order):
//   version   u8        always 1
//   zarn_id   [32]      the zarn's id (its genesis's op id); all zero in the genesis itself
//   log       LogId     00 | 01 + container id [16]
//   author    [32]      the author's device id (Ed25519 public key)
//   seq       u64       1, 2, 3 ... per (log, author)
//   prev      [32]      op id of the author's previous op in this log; zero when seq is 1
//   hlc       u64       the author's clock value
//   body      OpBody    00 Sealed{epoch u32, nonce [24], ct bytes} | 01 Plain{PlainOp}
//   sig       [64]      Ed25519 by `author` over everything before it
// The header is the first seven fields. Its encoding is the associated data of a sealed body; the
// signed message is the header followed by the body, i.e. the envelope without its last 64 bytes;
// the op id is BLAKE3 of the whole encoding. All three are computed from a fresh encoding of the
// values, never from bytes as received, so a non-minimal varint form identifies as its shortest.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vz/result.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/sign.hpp"
#include "vz_meta/error.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

inline constexpr std::uint8_t kEnvelopeVersion = 1;

// The signed header fields of an envelope.
struct Header {
  std::uint8_t version = kEnvelopeVersion;
  Id32 zarn_id{};
  LogId log{};
  Id32 author{};
  std::uint64_t seq = 0;
  Id32 prev{};
  Hlc hlc{};
  VZ_META_RECORD(Header, version, zarn_id, log, author, seq, prev, hlc)
};

// An encoded ZarnOp (zarn log) or FileOp (container log), sealed with XChaCha20-Poly1305 under the
// log key of `epoch`; `ct` is the ciphertext followed by its 16-byte tag.
struct OpBodySealed {
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ct{};
  VZ_META_RECORD(OpBodySealed, epoch, nonce, ct)
};

// An unencrypted zarn-log body: the genesis or a zarn key rotation.
struct OpBodyPlain {
  PlainOp op{};
  VZ_META_RECORD(OpBodyPlain, op)
};

struct OpBody {
  using Sealed = OpBodySealed;
  using Plain = OpBodyPlain;
  std::variant<Sealed, Plain> value{};
  VZ_META_VARIANT(OpBody)
};

// A plain value; copies are deep.
struct OpEnvelope {
  std::uint8_t version = kEnvelopeVersion;
  Id32 zarn_id{};
  LogId log{};
  Id32 author{};
  std::uint64_t seq = 0;
  Id32 prev{};
  Hlc hlc{};
  OpBody body{};
  Sig sig{};
  VZ_META_RECORD(OpEnvelope, version, zarn_id, log, author, seq, prev, hlc, body, sig)

  // The header fields, with this envelope's own version.
  Header header() const;

  // Seals `plaintext` (an encoded ZarnOp or FileOp) under `log_key` with a fresh random nonce and
  // the encoded header (version forced to 1) as associated data, then signs as `finish`.
  static OpEnvelope new_encrypted(const Header& header, std::uint32_t epoch, const vz_crypto::Key& log_key,
                                  std::span<const std::uint8_t> plaintext, const vz_crypto::SigningSeed& seed);

  // The envelope of `header` (version forced to 1) and `body`, signed with `seed` over the encoded
  // header followed by the encoded body. Used directly for plain bodies.
  static OpEnvelope finish(const Header& header, OpBody body, const vz_crypto::SigningSeed& seed);

  // Whether `sig` is a valid signature by `author` over the header (with this envelope's version)
  // and body; false also when `author` is no valid public key.
  bool verify_signature() const;

  // The operation id: BLAKE3 of the complete encoding, signature included.
  Id32 id() const;

  // The complete encoding.
  Bytes to_bytes() const;

  // Decodes one envelope from the front of `bytes`; what follows it is ignored. A version other than
  // 1 is Malformed "envelope version"; any other decoding failure is Malformed "envelope". Nothing
  // else (signature, chain, zarn id, body) is checked here.
  static vz::Result<OpEnvelope, MetaError> from_bytes(std::span<const std::uint8_t> bytes);

  // The plaintext of a Sealed body opened with `log_key` and the header as stored; nullopt for a
  // Plain body or when opening fails (wrong key, changed header or body). `epoch` is not looked at:
  // the caller picks the keys of that epoch and tries each.
  std::optional<Bytes> open_body(const vz_crypto::Key& log_key) const;
};

// The key that seals the bodies of `log` from that log's 32-byte key of one epoch (the zarn key for
// the zarn log, the container's key for a container log): BLAKE3 derive-key under the log kind's
// own fixed context.
vz_crypto::Key log_key(const LogId& log, const vz_crypto::Key& epoch_key);

}  // namespace vz_meta
