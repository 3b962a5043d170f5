#include "vz_crypto/sign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "vz/hex.hpp"
#include "vz_crypto/crypto_test_util.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

using testing::arr;

// The group order L, little-endian.
constexpr std::string_view kOrderHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// S + L in the signature's S half (bytes 32..63), little-endian with carry.
Signature add_order_to_s(Signature sig) {
  const auto order = arr<32>(kOrderHex);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

struct Rfc8032Test1 {
  SigningSeed seed{arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")};
  PublicKey public_key = arr<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Signature signature = arr<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
      "e24655141438e7a100b");
};

TEST(Sign, Rfc8032Test1) {
  const Rfc8032Test1 t;
  EXPECT_EQ(signing_public(t.seed), t.public_key);
  EXPECT_EQ(sign(t.seed, {}), t.signature);
  EXPECT_TRUE(verify(t.public_key, {}, t.signature));
}

TEST(Sign, RoundTripAndRefusals) {
  const SigningSeed seed(random<32>());
  const PublicKey pk = signing_public(seed);
  const std::vector<std::uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
  const Signature sig = sign(seed, message);
  EXPECT_TRUE(verify(pk, message, sig));
  EXPECT_EQ(sign(seed, message), sig) << "Ed25519 is deterministic";

  const std::vector<std::uint8_t> other_message = {'h', 'e', 'l', 'l', 'O'};
  EXPECT_FALSE(verify(pk, other_message, sig));
  Signature damaged = sig;
  damaged[0] ^= 1;
  EXPECT_FALSE(verify(pk, message, damaged));
  const SigningSeed other_seed(random<32>());
  EXPECT_FALSE(verify(signing_public(other_seed), message, sig));
}

// S at or above the group order is refused even where S - L would verify.
TEST(Sign, NonCanonicalSIsRefused) {
  const Rfc8032Test1 t;
  EXPECT_FALSE(verify(t.public_key, {}, add_order_to_s(t.signature)));

  // With A and R the identity, [S]B - [k]A = [S]B equals R exactly when S = 0 mod L: S = 0 is
  // the ordinary form's valid signature (small-order keys get no separate test), S = L is not
  // canonical and must be refused.
  const auto identity = arr<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Signature sig{};
  std::copy(identity.begin(), identity.end(), sig.begin());
  const std::vector<std::uint8_t> message = {'x'};
  EXPECT_TRUE(verify(identity, message, sig));
  EXPECT_FALSE(verify(identity, message, add_order_to_s(sig)));
}

TEST(Sign, KeyThatIsNoPointIsRefused) {
  // y = 2 has no x on the curve.
  const auto not_a_point = arr<32>("0200000000000000000000000000000000000000000000000000000000000000");
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(not_a_point.data()), 0);
  const Rfc8032Test1 t;
  EXPECT_FALSE(verify(not_a_point, {}, t.signature));
  Signature zero_s{};
  std::copy(not_a_point.begin(), not_a_point.end(), zero_s.begin());
  EXPECT_FALSE(verify(not_a_point, {}, zero_s));
}

// The point check taken alone, as a peer's presented key meets it before any signature.
TEST(Sign, PublicKeyValid) {
  const struct {
    std::string_view hex;
    bool valid;
    const char* what;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "RFC 8032 test 1 key"},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "identity (small order)"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2 has no x"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign bit"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p, not reduced"},
  };
  for (const auto& c : cases) {
    const auto key = arr<32>(c.hex);
    EXPECT_EQ(public_key_valid(key), c.valid) << c.what;
  }
  for (int i = 0; i < 8; ++i) {
    const SigningSeed seed(random<32>());
    EXPECT_TRUE(public_key_valid(signing_public(seed)));
  }
}

TEST(Util, CtEq) {
  const std::vector<std::uint8_t> a32(32, 7), b31(31, 7);
  auto c32 = a32;
  c32[31] ^= 1;
  EXPECT_TRUE(ct_eq({}, {}));
  EXPECT_FALSE(ct_eq(b31, a32));
  EXPECT_TRUE(ct_eq(a32, std::vector<std::uint8_t>(32, 7)));
  EXPECT_FALSE(ct_eq(a32, c32));
}

TEST(Util, RandomBytesDiffer) {
  EXPECT_NE(random<16>(), random<16>());
  EXPECT_NE(random<32>(), (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace vz_crypto
