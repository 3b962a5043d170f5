/*
 * Checks authenticated encryption against a published example and against libsodium, then at its
 * length limits and under deliberate damage. Two families of calls are exercised: one takes the
 * nonce from the caller and yields ciphertext plus a 16-byte tag, the other puts a 24-byte nonce
 * in front of that output. Test inputs come from seeded generators, so a failing case repeats with
 * the same keys and data; the nonces of the random-nonce calls are the exception. Forged or
 * damaged input must give the decrypt error, while a prefixed blob under 40 bytes must give the
 * malformed error.
 */
#include "vz_crypto/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <string>

#include "vz/hex.hpp"
#include "vz_crypto/crypto_test_util.hpp"

namespace vz_crypto {
namespace {

using testing::arr;
using testing::hex;

// Each byte is the low 8 bits of one generator draw, so the order of calls decides every later
// value of a test. With n = 0 the result is empty and the generator does not advance.
std::vector<std::uint8_t> bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Key key_from(std::mt19937& rng) {
  std::array<std::uint8_t, 32> k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return Key(std::move(k));
}

// The AEAD_XChaCha20_Poly1305 example of the XChaCha Internet-Draft (draft-irtf-cfrg-xchacha,
// appendix A.3.1).
TEST(Aead, XChaChaDraftVector) {
  const Key key(arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  const auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::vector<std::uint8_t> plaintext(text.begin(), text.end());
  // The last piece of the literal, 32 hex digits, is the 16-byte tag; the pieces before it are the
  // ciphertext, as long as the text.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const auto sealed = aead_seal(key, nonce, ad, plaintext);
  EXPECT_EQ(vz::to_hex(sealed), expected);
  const auto opened = aead_open(key, nonce, ad, sealed);
  // ASSERT leaves the test here on failure, so the dereference below never touches a result that
  // holds an error.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
}

// Our XChaCha20-Poly1305 (HChaCha20 + OpenSSL ChaCha20-Poly1305) must give libsodium's bytes,
// including around the 64-byte block boundary and for a long input.
TEST(Aead, ByteIdenticalToLibsodium) {
  // sodium_init returns 1 when the library is already initialised, so the check accepts 0 and 1
  // and refuses only the failure value -1.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(20240601);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                              std::size_t{1} << 20}) {
    // Neither 20 nor 77 is a multiple of 16, so Poly1305 has to pad the associated data (to 32 and
    // 80 bytes) before it reads the ciphertext. Length 0 covers the case with none.
    for (const std::size_t ad_len : {std::size_t{0}, std::size_t{20}, std::size_t{77}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, ad " + std::to_string(ad_len));
      const Key key = key_from(rng);
      Nonce nonce;
      for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
      const auto ad = bytes(rng, ad_len);
      const auto plaintext = bytes(rng, n);

      std::vector<std::uint8_t> reference(n + kTagBytes);
      unsigned long long reference_len = 0;
      // The null argument is the secret nonce parameter, which this construction does not use.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &reference_len, plaintext.data(), n,
                                                           ad.data(), ad.size(), nullptr, nonce.data(), key.data()),
                0);
      ASSERT_EQ(reference_len, reference.size());
      const auto sealed = aead_seal(key, nonce, ad, plaintext);
      ASSERT_TRUE(sealed == reference);

      // Opening libsodium's bytes rather than our own proves the other direction: data sealed
      // there can be read here.
      const auto opened = aead_open(key, nonce, ad, reference);
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(*opened == plaintext);
    }
  }
}

TEST(Aead, EmptyPlaintext) {
  std::mt19937 rng(1);
  const Key key = key_from(rng);
  const Nonce nonce{};
  const auto sealed = aead_seal(key, nonce, {}, {});
  // No ciphertext is left, so the output is the 16-byte tag alone. Opening it must succeed with an
  // empty vector, which is distinct from an error.
  EXPECT_EQ(sealed.size(), 16u);
  const auto opened = aead_open(key, nonce, {}, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const auto blob = aead_seal_random(key, {}, {});
  // 24 bytes of nonce plus 16 of tag, the shortest blob that can be valid.
  EXPECT_EQ(blob.size(), 40u);
  const auto opened_blob = aead_open_prefixed(key, {}, blob);
  ASSERT_TRUE(opened_blob.has_value());
  EXPECT_TRUE(opened_blob->empty());
}

TEST(Aead, ShortInputs) {
  std::mt19937 rng(2);
  const Key key = key_from(rng);
  const Nonce nonce{};
  // 39 bytes is one short of the smallest prefixed blob, and its prefixes serve the loop below.
  const auto junk = bytes(rng, 39);
  // Lengths 0 to 15 cannot hold a tag. With the nonce passed separately this is reported as a
  // decrypt failure, unlike the prefixed form further down, which names the length as the problem.
  for (std::size_t n = 0; n < 16; ++n) {
    const auto r = aead_open(key, nonce, {}, std::span(junk).first(n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::decrypt());
  }
  const auto r = aead_open_prefixed(key, {}, junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CryptoError::malformed("sealed blob too short"));
}

// One changed bit anywhere (key, nonce, associated data, ciphertext, tag) is refused.
TEST(Aead, AnyChangeIsRefused) {
  std::mt19937 rng(3);
  const Key key = key_from(rng);
  Nonce nonce;
  for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
  const auto ad = bytes(rng, 20);
  const auto plaintext = bytes(rng, 100);
  const auto sealed = aead_seal(key, nonce, ad, plaintext);

  // A failed ASSERT returns from this lambda, not from the test, so the remaining cases still run.
  auto expect_refused = [](const vz::Result<std::vector<std::uint8_t>, CryptoError>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::decrypt());
  };
  // The first and last of the 32 key bytes. Each round changes a fresh clone, so the original key
  // stays valid for the cases that follow.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}}) {
    Key other = key.clone();
    other.data()[i] ^= 1;
    expect_refused(aead_open(other, nonce, ad, sealed));
  }
  // XChaCha20 uses the nonce in two parts: bytes 0 to 15 go into HChaCha20 to derive a subkey, and
  // bytes 16 to 23 go into the inner cipher's nonce. Both ends of each part are changed, so
  // ignoring either part would show.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{23}}) {
    Nonce other = nonce;
    other[i] ^= 1;
    expect_refused(aead_open(key, other, ad, sealed));
  }
  auto other_ad = ad;
  other_ad[19] ^= 0x80;
  expect_refused(aead_open(key, nonce, other_ad, sealed));
  // Leaving the associated data out altogether must fail just as a changed byte does.
  expect_refused(aead_open(key, nonce, {}, sealed));
  // The sealed form is 116 bytes: indexes 0 and 99 are the ends of the ciphertext, 100 and 115 the
  // ends of the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{99}, std::size_t{100}, std::size_t{115}}) {
    auto damaged = sealed;
    damaged[i] ^= 1;
    expect_refused(aead_open(key, nonce, ad, damaged));
  }
  // At 115 bytes the input is still longer than a tag, so this is refused by authentication and
  // not for being too short.
  expect_refused(aead_open(key, nonce, ad, std::span(sealed).first(sealed.size() - 1)));
}

TEST(Aead, RandomNonceSealing) {
  std::mt19937 rng(4);
  const Key key = key_from(rng);
  const auto ad = bytes(rng, 5);
  const auto plaintext = bytes(rng, 32);
  // Both calls get identical arguments, so a difference between the blobs can come only from the
  // nonce drawn inside each call.
  const auto a = aead_seal_random(key, ad, plaintext);
  const auto b = aead_seal_random(key, ad, plaintext);
  // 24 nonce + 32 ciphertext + 16 tag. The test stops on another size because the comparisons
  // below use fixed offsets into the blob.
  ASSERT_EQ(a.size(), 72u);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 24, b.begin())) << "nonces repeat";
  // The layout is the nonce followed by aead_seal's output under it.
  EXPECT_TRUE(std::equal(a.begin() + 24, a.end(),
                         aead_seal(key, std::span<const std::uint8_t, 24>(a.data(), 24), ad, plaintext).begin()));
  const auto opened = aead_open_prefixed(key, ad, a);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == plaintext);
}

// The key-material forms open the same bytes into wiped storage and refuse the same inputs.
TEST(Aead, SecretOpensMatchThePlainOnes) {
  std::mt19937 rng(5);
  const Key key = key_from(rng);
  const auto ad = bytes(rng, 7);
  const auto plaintext = bytes(rng, 32);
  const auto blob = aead_seal_random(key, ad, plaintext);
  const auto opened = aead_open_prefixed_secret(key, ad, blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->span(), plaintext));
  // The fixed-extent view splits the blob by hand: 24 bytes of nonce here, and the remaining 48
  // bytes of ciphertext and tag go to the direct call.
  const auto nonce = std::span<const std::uint8_t>(blob).first<kNonceBytes>();
  const auto direct = aead_open_secret(key, nonce, ad, std::span(blob).subspan(kNonceBytes));
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(std::ranges::equal(direct->span(), plaintext));

  auto damaged = blob;
  // The last byte belongs to the tag, so the length stays valid and authentication has to catch
  // the change.
  damaged.back() ^= 1;
  EXPECT_EQ(aead_open_prefixed_secret(key, ad, damaged).error(), CryptoError::decrypt());
  EXPECT_EQ(aead_open_prefixed_secret(key, ad, std::span(blob).first(39)).error(),
            CryptoError::malformed("sealed blob too short"));
}

}  // namespace
}  // namespace vz_crypto
