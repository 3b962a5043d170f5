#pragma once
// ChaCha20-Poly1305 (RFC 8439) over OpenSSL's EVP, the engine under XChaCha20-Poly1305 and
// HPKE. Internal to vz_crypto: other components use aead.hpp and hpke.hpp.
#include <cstdint>
#include <span>

namespace vz_crypto::detail {

inline constexpr std::size_t kIetfNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Encrypts `in` into `out` (same length; may be the same buffer) and writes the tag. False only
// if the library fails, which it does not for in-memory buffers; callers decide what that means.
[[nodiscard]] bool chacha20_poly1305_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> in, std::uint8_t* out,
                                          std::span<std::uint8_t, kTagBytes> tag);

// Decrypts `in` into `out` (same length; may be the same buffer) and checks the tag. On a
// mismatch `out` is wiped and the result is false.
[[nodiscard]] bool chacha20_poly1305_open(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> in, std::uint8_t* out,
                                          std::span<const std::uint8_t, kTagBytes> tag);

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

}  // namespace vz_crypto::detail
