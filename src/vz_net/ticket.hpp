#pragma once
// The invite ticket, the join proof and the verification code.
//
// Ticket record (compact binary encoding, fields in this order):
//   version  u8         always 1
//   zarn_id  [32]       the zarn being joined (the id of its genesis operation)
//   inviter  [32]       the inviting device's id, also its transport address
//   secret   [16]       the invite secret
//   hints    seq of text  the inviter's socket addresses ("192.0.2.7:4000", "[2001:db8::1]:4000")
// With no hints the record is 82 bytes.
//
// Ticket text: the record in RFC 4648 base32 (A-Z, 2-7), without padding, in lower case; 132
// characters with no hints. Reading a text ignores white space anywhere in it (a ticket broken over
// lines or grouped with spaces), takes any letter case, and is otherwise strict: no padding, no
// length that no byte count gives, no set bits after the last byte. Bytes after the record are
// ignored. Every defect is the one error NetError::InvalidTicket.
//
// Join proof: BLAKE3 keyed hash under (secret, then 16 zero bytes) of the 145 bytes
//   kJoinProofLabel [17], zarn id [32], inviter id [32], joiner id [32], joiner key-exchange key [32].
// Verification code: the first 8 bytes of BLAKE3(inviter id, joiner id, joiner key-exchange key)
// as a big-endian integer, modulo 1,000,000, in six decimal digits with leading zeros.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_meta/types.hpp"
#include "vz_net/transport.hpp"

namespace vz_net {

inline constexpr std::uint8_t kTicketVersion = 1;
inline constexpr std::size_t kInviteSecretBytes = 16;

using InviteSecret = vz::Secret<kInviteSecretBytes>;

// What a new device needs to join a zarn. Holds the invite secret, so it is moved, not copied.
struct Ticket {
  std::uint8_t version = kTicketVersion;
  vz_meta::Id32 zarn_id{};
  vz_meta::Id32 inviter{};
  InviteSecret secret;
  std::vector<std::string> hints;

  // The ticket text. Hints must be valid UTF-8 (they are socket address texts); anything else is a
  // program error ("ticket serialises").
  std::string encode() const;
  // Reads a ticket text as pasted by a user.
  static vz::Result<Ticket, NetError> decode(std::string_view text);

  // The record in the compact binary encoding.
  void encode(vz_meta::Encoder& enc) const;
  static vz_meta::DecodeResult<Ticket> decode(vz_meta::Decoder& dec);

  // Compares the secret in constant time.
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// The proof that a joining device knows the invite secret.
vz_meta::Id32 join_proof(std::span<const std::uint8_t, kInviteSecretBytes> secret, const vz_meta::Id32& zarn_id,
                         const vz_meta::Id32& inviter, const vz_meta::Id32& joiner, const vz_meta::Id32& joiner_kx_pk);

// Whether `received` is the proof expected from `expected`, compared in constant time.
bool join_proof_matches(const vz_meta::Id32& expected, std::span<const std::uint8_t> received);

// The six-digit code both devices show while a join waits for approval.
std::string verification_code(const vz_meta::Id32& inviter, const vz_meta::Id32& joiner,
                              const vz_meta::Id32& joiner_kx_pk);

// RFC 4648 base32 without padding, in lower case.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Strict RFC 4648 base32 of upper-case A-Z and 2-7 without padding; nullopt for any other
// character, a length of 1, 3 or 6 modulo 8, or set bits after the last whole byte.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace vz_net
