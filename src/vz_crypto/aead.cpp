/*
 * Seals and opens byte strings with XChaCha20-Poly1305 by reducing it to ChaCha20-Poly1305 under a
 * key derived for each call. Sealing goes through aead_seal_into, which the allocating and
 * random-nonce forms call on buffers they have sized. Opening goes through aead_open, except for
 * the in-place form, which runs the cipher on the caller's own buffer. The forms for secrets wrap
 * the others and move the plaintext into SecretBytes. Length checks come before any slicing, since
 * the spans and offsets below rely on them.
 */
#include "vz_crypto/aead.hpp"

#include <sodium.h>

#include <cstring>

#include "vz/fatal.hpp"
#include "vz_crypto/chacha20_poly1305.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

// XChaCha20: HChaCha20 of the key and the first 16 nonce bytes gives the subkey; the
// ChaCha20 nonce is four zero bytes and the last 8 nonce bytes.
struct Subkey {
  // Held as a Secret, so the derived key is wiped when the Subkey goes out of scope, on the error
  // returns too.
  vz::Secret<32> key;
  std::array<std::uint8_t, 12> nonce{};
};

void derive_subkey(const Key& key, std::span<const std::uint8_t, kNonceBytes> nonce, Subkey& out) {
  detail::ensure_sodium();
  // The null last argument selects the standard ChaCha constants, which XChaCha20 requires.
  if (crypto_core_hchacha20(out.key.data(), nonce.data(), key.data(), nullptr) != 0)
    vz::fatal("XChaCha20-Poly1305 encryption cannot fail for in-memory buffers");
  // Fills bytes 4 to 11 only. The first four keep the zeros of the initializer, so `out` has to be
  // a fresh Subkey.
  std::memcpy(out.nonce.data() + 4, nonce.data() + 16, 8);
}

}  // namespace

void aead_seal_into(const Key& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                    std::span<std::uint8_t> out) {
  // The cipher gets a bare pointer for the ciphertext, so this check is what keeps its writes in
  // bounds. For 5 bytes of plaintext, `out` must have 21: the ciphertext in 0 to 4 and the tag in
  // 5 to 20.
  if (out.size() != plaintext.size() + kTagBytes) vz::fatal("aead_seal_into: output of the wrong size");
  Subkey sub;
  derive_subkey(key, nonce, sub);
  // Encrypting straight from the input into the output is one pass; the output never holds
  // anything but ciphertext.
  if (!detail::chacha20_poly1305_seal(sub.key.span(), sub.nonce, ad, plaintext, out.data(),
                                      out.subspan(plaintext.size()).first<kTagBytes>()))
    vz::fatal("XChaCha20-Poly1305 encryption cannot fail for in-memory buffers");
}

std::vector<std::uint8_t> aead_seal(const Key& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  aead_seal_into(key, nonce, ad, plaintext, out);
  return out;
}

vz::Result<std::vector<std::uint8_t>, CryptoError> aead_open(const Key& key,
                                                             std::span<const std::uint8_t, kNonceBytes> nonce,
                                                             std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> sealed) {
  // Without this check the unsigned subtraction below would wrap around. Exactly 16 bytes pass: n
  // is then 0, and the tag alone is verified for an empty plaintext.
  if (sealed.size() < kTagBytes) return vz::unexpected(CryptoError::decrypt());
  const std::size_t n = sealed.size() - kTagBytes;
  Subkey sub;
  derive_subkey(key, nonce, sub);
  std::vector<std::uint8_t> out(n);
  // On a mismatch the output has been wiped already; it is dropped here.
  if (!detail::chacha20_poly1305_open(sub.key.span(), sub.nonce, ad, sealed.first(n), out.data(),
                                      sealed.subspan(n).first<kTagBytes>()))
    return vz::unexpected(CryptoError::decrypt());
  return out;
}

vz::Result<vz::SecretBytes, CryptoError> aead_open_secret(const Key& key,
                                                          std::span<const std::uint8_t, kNonceBytes> nonce,
                                                          std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> sealed) {
  // The vector's buffer moves into the wiped storage without a copy.
  VZ_TRY_ASSIGN(std::vector<std::uint8_t> plain, aead_open(key, nonce, ad, sealed));
  // The std::move matters: a plain `plain` would pick the span constructor, which copies, and
  // leave a second plaintext in a vector that is freed without a wipe.
  return vz::SecretBytes(std::move(plain));
}

std::vector<std::uint8_t> aead_seal_random(const Key& key, std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  // A view of the first 24 bytes of `out`, so the nonce is generated where it is to stay. It must
  // be filled before the sealing call, which reads it from there.
  std::span<std::uint8_t, kNonceBytes> nonce(out.data(), kNonceBytes);
  random_fill(nonce);
  // The rest of `out` is plaintext length + 16 bytes, just what aead_seal_into demands.
  aead_seal_into(key, nonce, ad, plaintext, std::span<std::uint8_t>(out).subspan(kNonceBytes));
  return out;
}

vz::Result<std::vector<std::uint8_t>, CryptoError> aead_open_prefixed(const Key& key,
                                                                      std::span<const std::uint8_t> ad,
                                                                      std::span<const std::uint8_t> blob) {
  // A blob of 39 bytes is malformed. From 40 on, the part after the nonce has at least 16 bytes,
  // so aead_open can then fail only on the tag.
  if (blob.size() < kSealedOverheadBytes) return vz::unexpected(CryptoError::malformed("sealed blob too short"));
  return aead_open(key, blob.first<kNonceBytes>(), ad, blob.subspan(kNonceBytes));
}

vz::Result<void, CryptoError> aead_open_prefixed_in_place(const Key& key, std::span<const std::uint8_t> ad,
                                                          std::vector<std::uint8_t>& blob) {
  if (blob.size() < kSealedOverheadBytes) return vz::unexpected(CryptoError::malformed("sealed blob too short"));
  // A blob of 45 bytes gives n = 5: nonce in 0 to 23, ciphertext in 24 to 28, tag in 29 to 44.
  const std::size_t n = blob.size() - kSealedOverheadBytes;
  std::array<std::uint8_t, kNonceBytes> nonce;
  std::array<std::uint8_t, kTagBytes> tag;
  std::memcpy(nonce.data(), blob.data(), kNonceBytes);
  std::memcpy(tag.data(), blob.data() + kNonceBytes + n, kTagBytes);
  Subkey sub;
  derive_subkey(key, nonce, sub);
  // Decrypted where it lies (the cipher allows exactly the same place, no other overlap), then
  // moved over the nonce.
  std::uint8_t* data = blob.data() + kNonceBytes;
  if (!detail::chacha20_poly1305_open(sub.key.span(), sub.nonce, ad, std::span<const std::uint8_t>(data, n), data,
                                      tag)) {
    blob.clear();
    return vz::unexpected(CryptoError::decrypt());
  }
  // Source and destination overlap once n exceeds 24, which memmove allows and memcpy does not.
  // The resize after it only shrinks the vector, so the buffer stays where it is.
  std::memmove(blob.data(), data, n);
  blob.resize(n);
  return {};
}

vz::Result<vz::SecretBytes, CryptoError> aead_open_prefixed_secret(const Key& key, std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> blob) {
  // Either error of aead_open_prefixed, malformed or decrypt, is returned from here unchanged.
  VZ_TRY_ASSIGN(std::vector<std::uint8_t> plain, aead_open_prefixed(key, ad, blob));
  return vz::SecretBytes(std::move(plain));
}

}  // namespace vz_crypto
