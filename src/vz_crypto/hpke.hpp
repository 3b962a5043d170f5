#pragma once
// Key exchange and sealing a short secret (a zarn key or a container key) to one device.
//
// X25519 (RFC 7748): 32-byte secrets, clamped when used; 32-byte public keys (u-coordinate).
//
// Sealed key: single-shot HPKE (RFC 9180), mode_base, DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, ChaCha20-Poly1305, empty associated data:
//   encapsulated key (32) || ciphertext (n) || tag (16)
//
// Info of a sealed key, without length prefixes; these bytes decide whether a sealed key opens:
//   zarn key of epoch e        kSealInfoPrefix (18) || kZarnKeyLabel (8) || 0x00 || zarn id (32)
//                              || e (4, big-endian)                                     59 bytes
//   container key of (c, e)    kSealInfoPrefix (18) || kContainerKeyLabel (13) || 0x00
//                              || zarn id (32) || c (16) || e (4, big-endian)          84 bytes
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_crypto/error.hpp"

namespace vz_crypto {

inline constexpr std::size_t kKxBytes = 32;
inline constexpr std::size_t kEncapsulatedKeyBytes = 32;
// Encapsulated key and tag.
inline constexpr std::size_t kHpkeOverheadBytes = 48;

using KxSecret = vz::Secret<kKxBytes>;
using KxPublic = std::array<std::uint8_t, kKxBytes>;

// The X25519 public key of `secret`; `BadKey` if X25519 refuses it.
vz::Result<KxPublic, CryptoError> kx_public(const KxSecret& secret);

// Seals `plaintext` to the holder of the secret of `recipient` under a fresh ephemeral key.
// `BadKey` if the recipient key is unusable (a low-order point).
vz::Result<std::vector<std::uint8_t>, CryptoError> hpke_seal(std::span<const std::uint8_t, kKxBytes> recipient,
                                                             std::span<const std::uint8_t> info,
                                                             std::span<const std::uint8_t> plaintext);

// Opens what hpke_seal made for this secret: `Malformed` "sealed key too short" below 48
// bytes, `BadKey` if X25519 refuses the secret, `Decrypt` for any other failure (another
// recipient, another info, damaged bytes).
vz::Result<vz::SecretBytes, CryptoError> hpke_open(const KxSecret& secret, std::span<const std::uint8_t> info,
                                                   std::span<const std::uint8_t> sealed);

// The info bytes binding a sealed zarn key to its zarn and epoch.
std::vector<std::uint8_t> zarn_key_info(std::span<const std::uint8_t, 32> zarn_id, std::uint32_t epoch);

// The info bytes binding a sealed container key to its zarn, container and epoch.
std::vector<std::uint8_t> container_key_info(std::span<const std::uint8_t, 32> zarn_id,
                                             std::span<const std::uint8_t, 16> container_id, std::uint32_t epoch);

}  // namespace vz_crypto
