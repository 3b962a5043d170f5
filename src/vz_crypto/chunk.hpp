#pragma once
// Chunk sealing. Each chunk of file content is sealed on its own under the keys of one container
// key epoch. Sealing is deterministic: the same plaintext under the same keys, container and
// epoch gives the same bytes and the same id, so shared content is stored once.
//
// Chunk file, for a plaintext of n bytes (n + 40 bytes, no header):
//   0       24  nonce: first 24 bytes of BLAKE3-keyed(nonce key, plaintext)
//   24      n   ciphertext (XChaCha20-Poly1305 under the encryption key)
//   24 + n  16  tag
// Associated data (authenticated, not stored): container id (16) || epoch (4, big-endian).
// Chunk id: BLAKE3 of the whole chunk file, so anyone holding the bytes can check them, key
// or no key.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_crypto/error.hpp"
#include "vz_crypto/hash.hpp"

namespace vz_crypto {

// The chunk keys of one container key epoch, derived from the container key under
// kChunkEncryptionContext and kChunkNonceContext. Wiped when dropped.
struct ChunkKeys {
  vz::Secret<32> encryption_key;  // XChaCha20-Poly1305 key of the chunks
  vz::Secret<32> nonce_key;       // BLAKE3 key deriving each chunk's nonce from its plaintext

  ChunkKeys clone() const { return ChunkKeys{encryption_key.clone(), nonce_key.clone()}; }
};

using ChunkId = Hash;

struct SealedChunk {
  ChunkId id;
  std::vector<std::uint8_t> bytes;  // the chunk file
};

// Seals one chunk. Never fails.
SealedChunk encrypt_chunk(const ChunkKeys& keys, std::span<const std::uint8_t, 16> container_id, std::uint32_t epoch,
                          std::span<const std::uint8_t> plaintext);

// Opens a chunk file after checking it against `expected_id` (before the keys are touched):
// `ChunkHash` if the bytes are not those of the id, `Malformed` "sealed blob too short" below
// 40 bytes, `Decrypt` if they were not sealed under these keys, container and epoch.
vz::Result<std::vector<std::uint8_t>, CryptoError> decrypt_chunk(const ChunkKeys& keys,
                                                                 std::span<const std::uint8_t, 16> container_id,
                                                                 std::uint32_t epoch,
                                                                 std::span<const std::uint8_t, 32> expected_id,
                                                                 std::span<const std::uint8_t> bytes);

// As decrypt_chunk, for chunk file bytes already checked against the chunk's id by the caller
// (a store checks every chunk file as it reads it): opened in their own buffer, which then holds
// the plaintext. `Malformed` or `Decrypt` as decrypt_chunk.
vz::Result<std::vector<std::uint8_t>, CryptoError> open_checked_chunk(const ChunkKeys& keys,
                                                                      std::span<const std::uint8_t, 16> container_id,
                                                                      std::uint32_t epoch,
                                                                      std::vector<std::uint8_t> bytes);

}  // namespace vz_crypto
