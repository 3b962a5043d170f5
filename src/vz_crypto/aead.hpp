#pragma once
// Authenticated encryption: XChaCha20-Poly1305 (32-byte key, 24-byte nonce, 16-byte tag appended
// to the ciphertext). The associated data is authenticated, never stored.
//
// Random-nonce layout (aead_seal_random): nonce (24) || ciphertext (n) || tag (16), n + 40 bytes.
//
// The subkey comes from libsodium's HChaCha20 and the bulk work from OpenSSL's ChaCha20-Poly1305,
// which is several times faster than libsodium's own XChaCha20-Poly1305; the bytes are the same.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_crypto/error.hpp"

namespace vz_crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
// Overhead of aead_seal_random and of a chunk file: nonce and tag.
inline constexpr std::size_t kSealedOverheadBytes = kNonceBytes + kTagBytes;

using Key = vz::Secret<kKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// Ciphertext followed by the tag (plaintext length + 16). Never fails.
std::vector<std::uint8_t> aead_seal(const Key& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);

// Writes aead_seal's output into `out`, which holds exactly plaintext length + 16 bytes.
// For callers that place the sealed bytes behind a header of their own without a copy.
void aead_seal_into(const Key& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                    std::span<std::uint8_t> out);

// The plaintext; `Decrypt` for fewer than 16 bytes or any tag mismatch. No partial plaintext
// is ever returned.
vz::Result<std::vector<std::uint8_t>, CryptoError> aead_open(const Key& key,
                                                             std::span<const std::uint8_t, kNonceBytes> nonce,
                                                             std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> sealed);

// As aead_open, for key material: the plaintext comes in storage that is wiped when dropped.
vz::Result<vz::SecretBytes, CryptoError> aead_open_secret(const Key& key,
                                                          std::span<const std::uint8_t, kNonceBytes> nonce,
                                                          std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> sealed);

// A fresh random nonce followed by aead_seal's output (plaintext length + 40). Never fails.
std::vector<std::uint8_t> aead_seal_random(const Key& key, std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> plaintext);

// Opens what aead_seal_random made: `Malformed` "sealed blob too short" below 40 bytes, else
// as aead_open.
vz::Result<std::vector<std::uint8_t>, CryptoError> aead_open_prefixed(const Key& key,
                                                                      std::span<const std::uint8_t> ad,
                                                                      std::span<const std::uint8_t> blob);

// As aead_open_prefixed, opening `blob` in its own buffer, without a copy: on success it holds
// the plaintext alone. On failure it holds nothing the caller may use (what was decrypted is
// wiped) and is dropped.
vz::Result<void, CryptoError> aead_open_prefixed_in_place(const Key& key, std::span<const std::uint8_t> ad,
                                                          std::vector<std::uint8_t>& blob);

// As aead_open_prefixed, for key material: the plaintext in storage that is wiped when dropped.
vz::Result<vz::SecretBytes, CryptoError> aead_open_prefixed_secret(const Key& key, std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> blob);

}  // namespace vz_crypto
