/*
 * Exercises chunk sealing and both ways of opening, then the BLAKE3 functions they rest on. The
 * fixture gives each test fresh random keys and a random container id, with a fixed epoch and a
 * repeatable 3000-byte plaintext. The failure tests pin down the order of checks in decrypt_chunk:
 * hash first, then length, then authentication. To reach a later check, a test has to supply input
 * that passes the earlier ones.
 */
#include "vz_crypto/chunk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "vz_crypto/aead.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

// Derivation is repeatable, so calling this twice on one container key gives equal key pairs. The
// two contexts keep the encryption key and the nonce key different although they share their
// material.
ChunkKeys keys_of(std::span<const std::uint8_t> container_key) {
  return ChunkKeys{derive_key(kChunkEncryptionContext.view(), container_key),
                   derive_key(kChunkNonceContext.view(), container_key)};
}

class ChunkTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> container_key_ = random<32>();
  // Must stay declared after container_key_: members are initialised in declaration order, and
  // this one reads it.
  ChunkKeys keys_ = keys_of(container_key_);
  std::array<std::uint8_t, 16> container_ = random<16>();
  // Small enough to fit the last byte of the encoded epoch, which the layout test relies on when
  // it builds the associated data by hand.
  std::uint32_t epoch_ = 7;
  std::vector<std::uint8_t> plaintext_ = [] {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> v(3000);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
};

TEST_F(ChunkTest, LayoutAndRoundTrip) {
  const SealedChunk c = encrypt_chunk(keys_, container_, epoch_, plaintext_);
  ASSERT_EQ(c.bytes.size(), plaintext_.size() + 40);
  EXPECT_EQ(c.id, blake3(c.bytes)) << "the id is the hash of the stored bytes";
  // Guards against an id taken from the plaintext, which would not let someone without the keys
  // check the stored bytes.
  EXPECT_NE(c.id, blake3(plaintext_));
  // The nonce is the keyed hash of the plaintext; the rest is aead_seal under it.
  std::array<std::uint8_t, 24> nonce;
  blake3_keyed(keys_.nonce_key, plaintext_, nonce);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), c.bytes.begin()));
  // Built independently of the code under test, so a change in its byte order or layout shows up
  // here. Indexes 16 to 18 stay zero from the initialiser.
  const std::array<std::uint8_t, 20> ad = [&] {
    std::array<std::uint8_t, 20> a{};
    std::copy(container_.begin(), container_.end(), a.begin());
    a[19] = 7;
    return a;
  }();
  const auto sealed = aead_seal(keys_.encryption_key, nonce, ad, plaintext_);
  // Covers the remaining 3016 bytes: 3000 of ciphertext and 16 of tag.
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), c.bytes.begin() + 24));

  const auto opened = decrypt_chunk(keys_, container_, epoch_, c.id, c.bytes);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == plaintext_);
}

TEST_F(ChunkTest, Deterministic) {
  const SealedChunk a = encrypt_chunk(keys_, container_, epoch_, plaintext_);
  // The keys are derived afresh from the same container key, showing that the output depends on
  // key values and not on one ChunkKeys object.
  const SealedChunk b = encrypt_chunk(keys_of(container_key_), container_, epoch_, plaintext_);
  EXPECT_EQ(a.id, b.id);
  EXPECT_TRUE(a.bytes == b.bytes);

  // Only the nonce key differs. That is enough to change the id as well, because the nonce is part
  // of the hashed bytes.
  ChunkKeys other_nonce_key{keys_.encryption_key.clone(), vz::Secret<32>(random<32>())};
  const SealedChunk c = encrypt_chunk(other_nonce_key, container_, epoch_, plaintext_);
  EXPECT_FALSE(std::equal(a.bytes.begin(), a.bytes.begin() + 24, c.bytes.begin()));
  EXPECT_NE(a.id, c.id);
}

TEST_F(ChunkTest, EmptyPlaintext) {
  const SealedChunk c = encrypt_chunk(keys_, container_, epoch_, {});
  // Nonce and tag with nothing between them; the nonce is then the keyed hash of an empty input.
  ASSERT_EQ(c.bytes.size(), 40u);
  const auto opened = decrypt_chunk(keys_, container_, epoch_, c.id, c.bytes);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// Any changed byte fails the hash check, which comes before the keys are used: even keys that
// could never open the chunk give ChunkHash.
TEST_F(ChunkTest, FlippedByteIsChunkHash) {
  const SealedChunk c = encrypt_chunk(keys_, container_, epoch_, plaintext_);
  const ChunkKeys wrong = keys_of(random<32>());
  // The file is 3040 bytes: 0 and 23 are the ends of the nonce, 24 and 3023 (size - 17) the ends
  // of the ciphertext, 1500 lies inside it, and 3039 is the last tag byte.
  for (std::size_t i : {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{1500}, c.bytes.size() - 17,
                        c.bytes.size() - 1}) {
    auto damaged = c.bytes;
    damaged[i] ^= 0x40;
    // The cast gives both list elements the same pointer type, without which the list's type could
    // not be deduced.
    for (const ChunkKeys* k : {static_cast<const ChunkKeys*>(&keys_), &wrong}) {
      const auto r = decrypt_chunk(*k, container_, epoch_, c.id, damaged);
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error(), CryptoError::chunk_hash()) << i;
    }
  }
  // The reverse case: intact bytes against an id with one changed bit.
  auto damaged_id = c.id;
  damaged_id[31] ^= 1;
  EXPECT_EQ(decrypt_chunk(keys_, container_, epoch_, damaged_id, c.bytes).error(), CryptoError::chunk_hash());
  // At 3039 bytes this is far above the 40-byte minimum, so the hash is what refuses it.
  const auto truncated = std::span(c.bytes).first(c.bytes.size() - 1);
  EXPECT_EQ(decrypt_chunk(keys_, container_, epoch_, c.id, truncated).error(), CryptoError::chunk_hash());
}

TEST_F(ChunkTest, WrongContainerEpochOrKeysIsDecrypt) {
  // The bytes and id stay intact throughout, so the hash check passes each time and the error has
  // to come from authentication.
  const SealedChunk c = encrypt_chunk(keys_, container_, epoch_, plaintext_);
  auto other_container = container_;
  other_container[0] ^= 1;
  EXPECT_EQ(decrypt_chunk(keys_, other_container, epoch_, c.id, c.bytes).error(), CryptoError::decrypt());
  EXPECT_EQ(decrypt_chunk(keys_, container_, epoch_ + 1, c.id, c.bytes).error(), CryptoError::decrypt());
  // 7 + 2^24 is 0x01000007, which differs from the sealed epoch in the top byte alone. It would
  // open if just the low bytes were authenticated, a mistake the + 1 case above cannot reveal.
  EXPECT_EQ(decrypt_chunk(keys_, container_, epoch_ + (1u << 24), c.id, c.bytes).error(), CryptoError::decrypt());
  const ChunkKeys other_epoch_keys = keys_of(random<32>());
  EXPECT_EQ(decrypt_chunk(other_epoch_keys, container_, epoch_, c.id, c.bytes).error(), CryptoError::decrypt());
}

TEST_F(ChunkTest, ShortBytesWithMatchingIdAreMalformed) {
  for (std::size_t n : {std::size_t{0}, std::size_t{39}}) {
    const std::vector<std::uint8_t> bytes(n, 0x11);
    // The id is computed from the short bytes themselves, so the hash matches and the length check
    // is reached.
    const auto r = decrypt_chunk(keys_, container_, epoch_, blake3(bytes), bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::malformed("sealed blob too short"));
  }
}

// Bytes a caller already checked against the id open in their own buffer, with the same answers
// as decrypt_chunk for everything the hash check does not decide.
TEST_F(ChunkTest, CheckedChunksOpenInPlace) {
  const SealedChunk c = encrypt_chunk(keys_, container_, epoch_, plaintext_);
  const SealedChunk empty = encrypt_chunk(keys_, container_, epoch_, {});
  auto tampered = c.bytes;
  // With no hash check on this path, the same kind of damage that gives a hash mismatch in
  // decrypt_chunk surfaces as a decrypt error.
  tampered[1500] ^= 0x40;
  auto other_container = container_;
  other_container[0] ^= 1;
  // A row without an error expects success and compares plain; in a row with one, plain is not
  // looked at.
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 16> container;
    std::optional<CryptoError> error;
    std::vector<std::uint8_t> plain;
  } rows[] = {
      {"whole", c.bytes, container_, std::nullopt, plaintext_},
      {"empty plaintext", empty.bytes, container_, std::nullopt, {}},
      {"changed byte", tampered, container_, CryptoError::decrypt(), {}},
      {"other container", c.bytes, other_container, CryptoError::decrypt(), {}},
      {"39 bytes", std::vector<std::uint8_t>(39, 0x11), container_, CryptoError::malformed("sealed blob too short"), {}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Taken before the move, since r.bytes no longer owns the buffer afterwards.
    const std::uint8_t* buffer = r.bytes.data();
    const auto opened = open_checked_chunk(keys_, r.container, epoch_, std::move(r.bytes));
    if (r.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *r.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(*opened == r.plain);
    // Moving a vector keeps its storage, so an equal address proves decryption happened in place.
    // This holds for the empty plaintext too: its vector has size 0 but keeps the 40-byte file's
    // buffer.
    EXPECT_EQ(opened->data(), buffer) << "no copy is made";
  }
}

TEST(Hash, Blake3KnownValues) {
  // BLAKE3 of the empty input, from the reference implementation's test vectors.
  EXPECT_EQ(blake3({}), (Hash{0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6, 0xa0, 0x40, 0x4d, 0xea, 0x36, 0xdc, 0xc9,
                           0x49, 0x9b, 0xcb, 0x25, 0xc9, 0xad, 0xc1, 0x12, 0xb7, 0xcc, 0x9a, 0x93, 0xca, 0xe4, 0x1f,
                           0x32, 0x62}));
  // Derive-key depends on the context and the material.
  const std::array<std::uint8_t, 32> material{};
  // Both calls use the same material, so the context alone has to make the keys differ.
  EXPECT_FALSE(derive_key(kChunkEncryptionContext.view(), material) == derive_key(kChunkNonceContext.view(), material));
}

TEST(Hash, StreamEqualsTheHashOfTheConcatenation) {
  // 3089 bytes, so the input covers three full 1024-byte BLAKE3 chunks and a partial fourth.
  std::vector<std::uint8_t> data(3 * 1024 + 17);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // A stream that was never updated must equal the hash of no input.
  Blake3Stream empty;
  EXPECT_EQ(empty.digest(), blake3({}));
  // Cuts at 0 and at the full size make one of the two updates empty. 1024 falls exactly on a
  // BLAKE3 chunk boundary and 2049 one byte past the second, where buffering across updates is
  // easiest to get wrong.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{2049}, data.size()}) {
    Blake3Stream s;
    s.update(std::span(data).first(cut));
    s.update(std::span(data).subspan(cut));
    EXPECT_EQ(s.digest(), blake3(data)) << cut;
  }
}

}  // namespace
}  // namespace vz_crypto
