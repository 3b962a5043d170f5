/*
 * Seals a chunk into a single buffer by deriving the nonce from the plaintext, encrypting behind
 * it and hashing the finished bytes into the id. Opening runs the other way: one path compares the
 * hash before decrypting, the other leaves the hash to its caller and decrypts in the buffer it
 * was given. All paths build the same associated data, so a chunk opens only under the container
 * id and epoch it was sealed with.
 */
#include "vz_crypto/chunk.hpp"

#include "vz_crypto/aead.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

std::array<std::uint8_t, 20> chunk_ad(std::span<const std::uint8_t, 16> container_id, std::uint32_t epoch) {
  std::array<std::uint8_t, 20> ad;
  std::copy(container_id.begin(), container_id.end(), ad.begin());
  // Most significant byte first: epoch 0x01020304 fills indexes 16 to 19 with 01 02 03 04.
  for (int i = 0; i < 4; ++i) ad[16 + i] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
  return ad;
}

}  // namespace

SealedChunk encrypt_chunk(const ChunkKeys& keys, std::span<const std::uint8_t, 16> container_id, std::uint32_t epoch,
                          std::span<const std::uint8_t> plaintext) {
  SealedChunk out;
  // The full size is set before any view is taken; a later resize could move the storage and leave
  // the spans below dangling.
  out.bytes.resize(plaintext.size() + kSealedOverheadBytes);
  std::span<std::uint8_t> bytes(out.bytes);
  const std::span<std::uint8_t, kNonceBytes> nonce = bytes.first<kNonceBytes>();
  // Writes straight into the output's first 24 bytes, and must run before the sealing call, which
  // reads the nonce from there.
  blake3_keyed(keys.nonce_key, plaintext, nonce);
  const auto ad = chunk_ad(container_id, epoch);
  aead_seal_into(keys.encryption_key, nonce, ad, plaintext, bytes.subspan(kNonceBytes));
  // Hashed last, since the id covers nonce, ciphertext and tag.
  out.id = blake3(out.bytes);
  return out;
}

vz::Result<std::vector<std::uint8_t>, CryptoError> decrypt_chunk(const ChunkKeys& keys,
                                                                 std::span<const std::uint8_t, 16> container_id,
                                                                 std::uint32_t epoch,
                                                                 std::span<const std::uint8_t, 32> expected_id,
                                                                 std::span<const std::uint8_t> bytes) {
  // A truncated or empty input whose hash differs ends here as a hash mismatch; the length error
  // is reachable only when the id matches the short bytes.
  if (!ct_eq(blake3(bytes), expected_id)) return vz::unexpected(CryptoError::chunk_hash());
  // The nonce is not recomputed from the plaintext: the hash and the tag are the whole check.
  return aead_open_prefixed(keys.encryption_key, chunk_ad(container_id, epoch), bytes);
}

vz::Result<std::vector<std::uint8_t>, CryptoError> open_checked_chunk(const ChunkKeys& keys,
                                                                      std::span<const std::uint8_t, 16> container_id,
                                                                      std::uint32_t epoch,
                                                                      std::vector<std::uint8_t> bytes) {
  // An error returns early from here. On success the vector itself has become the plaintext and is
  // handed back without a new buffer.
  VZ_TRY(aead_open_prefixed_in_place(keys.encryption_key, chunk_ad(container_id, epoch), bytes));
  return bytes;
}

}  // namespace vz_crypto
