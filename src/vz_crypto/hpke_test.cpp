/*
 * Checks key exchange, sealing and the info layouts. Published vectors go through the detail
 * functions, because they need a fixed ephemeral key and associated data; round trips and refusals
 * go mainly through the public calls with random keys. The layout test pins byte offsets, since
 * both sides must build the same info for a sealed key to open.
 */
#include "vz_crypto/hpke.hpp"

#include <gtest/gtest.h>

#include "vz/hex.hpp"
#include "vz_crypto/crypto_test_util.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hpke_detail.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

using testing::arr;
using testing::hex;

// Copies the secret into an ordinary vector so that gtest can compare and print it.
std::vector<std::uint8_t> to_vector(const vz::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

TEST(Kx, Rfc7748PublicKeys) {
  // RFC 7748 section 6.1, and the recipient of RFC 9180 A.2.1.
  const KxSecret alice(arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  EXPECT_EQ(vz::to_hex(kx_public(alice).value()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const KxSecret sk_r(arr<32>("8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638"));
  // The same value serves as pk_r in the HPKE vector below, which ties the two tests together.
  EXPECT_EQ(vz::to_hex(kx_public(sk_r).value()), "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
}

// RFC 9180 appendix A.2.1: mode_base, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305; the first message (sequence number 0).
struct Rfc9180A21 {
  std::vector<std::uint8_t> info = hex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"
  KxSecret sk_e{arr<32>("f4ea2ecb740cb31bee828acf969673a370ce3813cb55ff4c6f2739cb94dd0d96")};
  KxPublic pk_r = arr<32>("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  KxSecret sk_r{arr<32>("8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638")};
  // Kept as hex, like ct, so that enc + ct is the expected sealed message in its wire order.
  std::string enc = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  std::vector<std::uint8_t> pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  std::vector<std::uint8_t> aad = hex("436f756e742d30");  // "Count-0"
  // Ciphertext and tag together: 29 bytes of plaintext plus 16 make 45.
  std::string ct = "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";
};

TEST(Hpke, Rfc9180A21Vector) {
  const Rfc9180A21 v;
  const auto sealed = detail::hpke_seal_with_ephemeral(v.sk_e, v.pk_r, v.info, v.aad, v.pt);
  ASSERT_TRUE(sealed.has_value());
  // An exact match is possible only because the ephemeral key is fixed by the vector.
  EXPECT_EQ(vz::to_hex(*sealed), v.enc + v.ct);

  const auto opened = detail::hpke_open_with_aad(v.sk_r, v.info, v.aad, hex(v.enc + v.ct));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_vector(*opened), v.pt);
  // The published ciphertext under other associated data (what hpke_open uses) is refused.
  EXPECT_EQ(hpke_open(v.sk_r, v.info, hex(v.enc + v.ct)).error(), CryptoError::decrypt());
}

TEST(Hpke, SealOpenAndRefusals) {
  const KxSecret secret(random<32>());
  const KxPublic pk = kx_public(secret).value();
  const auto plaintext = random<32>();
  // Real info bytes, so that the altered copy below stands for another epoch.
  const auto info = zarn_key_info(random<32>(), 7);

  const auto sealed = hpke_seal(pk, info, plaintext);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 32u + 32u + 16u);
  const auto opened = hpke_open(secret, info, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), opened->span().begin(), opened->span().end()));
  // Same inputs, different output: the ephemeral key alone makes the two messages differ.
  EXPECT_NE(*hpke_seal(pk, info, plaintext), *sealed) << "a fresh ephemeral key every time";

  auto other_info = info;
  // The last info byte is the low byte of the epoch, so 7 becomes 6 and a key sealed for epoch 7
  // must not open for epoch 6.
  other_info.back() ^= 1;
  EXPECT_EQ(hpke_open(secret, other_info, *sealed).error(), CryptoError::decrypt());
  const KxSecret other_secret(random<32>());
  EXPECT_EQ(hpke_open(other_secret, info, *sealed).error(), CryptoError::decrypt());
  // One flipped bit in each part of the 80 bytes: offset 0 is in the encapsulated key, 40 in the
  // ciphertext (32 to 63) and 79 in the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, sealed->size() - 1}) {
    auto damaged = *sealed;
    damaged[i] ^= 1;
    EXPECT_EQ(hpke_open(secret, info, damaged).error(), CryptoError::decrypt()) << i;
  }
}

TEST(Hpke, ShortAndDegenerateInputs) {
  const KxSecret secret(random<32>());
  // One byte below the 48 bytes of overhead, the longest input that is still too short.
  const std::vector<std::uint8_t> short_bytes(47, 1);
  EXPECT_EQ(hpke_open(secret, {}, short_bytes).error(), CryptoError::malformed("sealed key too short"));

  // A low-order recipient key gives an all-zero shared point: refused when sealing, and an
  // encapsulated key of low order makes the sealed bytes unopenable.
  const KxPublic zero{};
  EXPECT_EQ(hpke_seal(zero, {}, random<32>()).error(), CryptoError::bad_key());
  // Exactly 48 bytes, so it passes the length check and is refused by X25519 instead. That is
  // reported as Decrypt, while the same zero point as a recipient gives BadKey.
  const std::vector<std::uint8_t> zero_enc(48, 0);
  EXPECT_EQ(hpke_open(secret, {}, zero_enc).error(), CryptoError::decrypt());

  // 48 bytes is an empty plaintext.
  const KxPublic pk = kx_public(secret).value();
  const auto sealed = hpke_seal(pk, {}, {});
  ASSERT_EQ(sealed->size(), 48u);
  // An empty plaintext is a successful result with no bytes, not an error.
  EXPECT_TRUE(hpke_open(secret, {}, *sealed)->empty());
}

TEST(SealInfo, Layouts) {
  std::array<std::uint8_t, 32> zarn_id;
  // Bytes a0 to bf all differ, so a shifted or reversed copy of the id would be noticed.
  for (std::size_t i = 0; i < 32; ++i) zarn_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::array<std::uint8_t, 16> container_id;
  container_id.fill(0xcc);

  // Four different epoch bytes reveal a wrong byte order.
  const auto container = container_key_info(zarn_id, container_id, 0x01020304);
  ASSERT_EQ(container.size(), 84u);
  const std::string prefix(kSealInfoPrefix.view());
  const std::string label(kContainerKeyLabel.view());
  EXPECT_EQ(std::string(container.begin(), container.begin() + 18), prefix);
  EXPECT_EQ(std::string(container.begin() + 18, container.begin() + 31), label);
  EXPECT_EQ(container[31], 0x00);
  EXPECT_TRUE(std::equal(zarn_id.begin(), zarn_id.end(), container.begin() + 32));
  // The container id starts at 18 + 13 + 1 + 32 = 64 and ends at 79, leaving 80 to 83 for the
  // epoch.
  EXPECT_TRUE(std::equal(container_id.begin(), container_id.end(), container.begin() + 64));
  EXPECT_EQ(vz::to_hex(std::span(container).last(4)), "01020304");

  const auto zarn = zarn_key_info(zarn_id, 0x0a0b0c0d);
  // The label is 5 bytes shorter and the 16-byte container id is absent: 84 - 5 - 16 = 63.
  ASSERT_EQ(zarn.size(), 63u);
  EXPECT_EQ(std::string(zarn.begin(), zarn.begin() + 18), prefix);
  EXPECT_EQ(std::string(zarn.begin() + 18, zarn.begin() + 26), std::string(kZarnKeyLabel.view()));
  // The separator follows prefix and label at 18 + 8 = 26, and the zarn id starts right after it.
  EXPECT_EQ(zarn[26], 0x00);
  EXPECT_TRUE(std::equal(zarn_id.begin(), zarn_id.end(), zarn.begin() + 27));
  EXPECT_EQ(vz::to_hex(std::span(zarn).last(4)), "0a0b0c0d");
}

}  // namespace
}  // namespace vz_crypto
