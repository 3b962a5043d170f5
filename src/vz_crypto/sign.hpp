#pragma once
// Ed25519 signatures (RFC 8032, pure form: no context, no prehash).
//
// Verification is the ordinary form of RFC 8032: a signature is refused when the public key
// does not decode to a curve point, when S is not below the group order, or when [S]B - [k]A
// does not encode to the signature's R bytes. Small-order keys and non-canonical R encodings
// get no further test, so every verifier following RFC 8032 agrees with this one.
#include <array>
#include <cstdint>
#include <span>

#include "vz/secret.hpp"

namespace vz_crypto {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using SigningSeed = vz::Secret<kSeedBytes>;
// An Ed25519 public key; a device id is the public key of the device's signing seed.
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

// Signs `message` with the key of `seed`. Never fails.
Signature sign(const SigningSeed& seed, std::span<const std::uint8_t> message);

// True when `signature` is a valid signature of `message` under `public_key`.
bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureBytes> signature);

// True when the 32 bytes decode as an Ed25519 point (RFC 8032 section 5.1.3), the only test
// verify() applies to a key before the signature itself.
bool public_key_valid(std::span<const std::uint8_t, kPublicKeyBytes> key);

// The public key of `seed`.
PublicKey signing_public(const SigningSeed& seed);

}  // namespace vz_crypto
