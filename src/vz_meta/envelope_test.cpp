/*
 * Pins down the envelope format and its cryptography from the outside. One plain genesis envelope
 * is compared with bytes written by hand; most later tests start from a fixture that holds a
 * sealed envelope with its seed, key and plaintext. Copies of that envelope are altered, cut
 * short, lengthened or re-encoded, then checked for decoding, signature, opening and id.
 */
#include "vz_meta/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"

namespace {

using namespace vz_meta;

// Spaces are dropped so that expected bytes can be grouped. Invalid hex yields no bytes, which
// surfaces as a mismatch in the test.
Bytes hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  return vz::from_hex(compact).value_or(Bytes{});
}

void append(Bytes& out, std::span<const std::uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); }

vz_crypto::SigningSeed seed_of(std::uint8_t start) {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return vz_crypto::SigningSeed(std::move(s));
}

vz_crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return vz_crypto::Key(std::move(k));
}

constexpr std::uint64_t kCreated = 1700000000000;

TEST(OpEnvelope, GenesisIsLaidOutByteForByte) {
  const auto seed = seed_of(1);
  const Id32 device = vz_crypto::signing_public(seed);
  Id32 kx;
  kx.fill(0x77);
  Header h;
  h.author = device;
  h.seq = 1;
  h.hlc = Hlc::from_ms(kCreated);
  const PlainOp genesis{PlainOp::Genesis{DeviceInfo{device, kx, "a", "m", DeviceKind{}}, kCreated}};
  const OpEnvelope env = OpEnvelope::finish(h, OpBody{OpBody::Plain{genesis}}, seed);

  Bytes expected{0x01};
  append(expected, Bytes(32, 0x00));
  expected.push_back(0x00);
  append(expected, device);
  expected.push_back(0x01);
  append(expected, Bytes(32, 0x00));
  // The clock value is the milliseconds shifted left by 16, as a varint of seven bits a byte, low
  // group first. The lowest set bit of 1700000000000 is bit 11, so the first one here is bit 27,
  // which leaves three empty groups (80 80 80) ahead of C0.
  append(expected, hex_bytes("80 80 80 C0 D6 FC F3 C5 01"));
  append(expected, hex_bytes("01 00"));
  append(expected, device);
  append(expected, kx);
  // Two length-prefixed strings, 01 61 for "a" and 01 6D for "m", then 00 for the device kind,
  // then the creation time as a varint of the unshifted milliseconds.
  append(expected, hex_bytes("01 61 01 6D 00 80 D0 95 FF BC 31"));
  // Copied before the signature is appended, since this is the message the signature covers. The
  // signature bytes come from env itself, so the comparison below cannot vouch for them; the
  // verify call does.
  const Bytes without_sig = expected;
  append(expected, env.sig);

  const Bytes bytes = env.to_bytes();
  EXPECT_EQ(vz::to_hex(bytes), vz::to_hex(expected));
  EXPECT_TRUE(vz_crypto::verify(device, without_sig, env.sig));  // signed: everything but the signature
  EXPECT_TRUE(env.verify_signature());
  EXPECT_EQ(env.id(), vz_crypto::blake3(bytes));
  EXPECT_EQ(OpEnvelope::from_bytes(bytes).value(), env);
  EXPECT_FALSE(env.open_body(key_of(1)).has_value());  // a plain body never opens
}

// A sealed envelope in a container log, with what is needed to open it or seal another. The member
// initialisers run before the constructor body, so seed, key and plaintext are ready when env is
// built.
struct Sealed {
  vz_crypto::SigningSeed seed = seed_of(40);
  vz_crypto::Key key = key_of(9);
  Bytes plaintext = Bytes{'h', 'e', 'l', 'l', 'o'};
  OpEnvelope env;

  Sealed() {
    Id16 c;
    c.fill(0x5C);
    Header h;
    h.zarn_id.fill(0x21);
    h.log = LogId::container(c);
    h.author = vz_crypto::signing_public(seed);
    h.seq = 2;
    h.prev.fill(0x31);
    h.hlc = Hlc(Hlc::from_ms(kCreated).value() + 3);
    h.version = 7;  // ignored: new envelopes are always version 1
    env = OpEnvelope::new_encrypted(h, 4, key, plaintext, seed);
  }
};

TEST(OpEnvelope, SealedBodyOpensOnlyWithItsKeyAndHeader) {
  Sealed s;
  EXPECT_EQ(s.env.version, 1);
  const auto* body = s.env.body.get_if<OpBody::Sealed>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->epoch, 4u);
  // The ciphertext carries a 16-byte authentication tag: 5 bytes of plaintext give 21, and the
  // empty plaintext below gives 16.
  EXPECT_EQ(body->ct.size(), s.plaintext.size() + 16);
  EXPECT_TRUE(s.env.verify_signature());
  EXPECT_EQ(s.env.open_body(s.key), s.plaintext);
  EXPECT_EQ(s.env.open_body(key_of(10)), std::nullopt);

  const OpEnvelope empty = OpEnvelope::new_encrypted(s.env.header(), 0, s.key, {}, s.seed);
  EXPECT_EQ(empty.body.get_if<OpBody::Sealed>()->ct.size(), 16u);
  // Opening yields an empty byte string, not nullopt, so an empty body stays distinct from a
  // failed opening.
  EXPECT_EQ(empty.open_body(s.key), Bytes{});
}

TEST(OpEnvelope, TamperingBreaksWhatItShould) {
  struct Case {
    const char* what;
    std::function<void(OpEnvelope&)> change;
    bool opens;
  };
  // Each change must break the signature; the last field says whether the body still decrypts.
  // Changed header fields stop it because they are authenticated as associated data, a changed
  // ciphertext or nonce because the tag no longer matches.
  const Case cases[] = {
      {"hlc", [](OpEnvelope& e) { e.hlc = Hlc(e.hlc.value() + 1); }, false},
      {"seq", [](OpEnvelope& e) { e.seq += 1; }, false},
      {"prev", [](OpEnvelope& e) { e.prev[0] ^= 1; }, false},
      {"zarn id", [](OpEnvelope& e) { e.zarn_id[31] ^= 1; }, false},
      {"log", [](OpEnvelope& e) { e.log = LogId::zarn(); }, false},
      {"version", [](OpEnvelope& e) { e.version = 2; }, false},
      {"ciphertext", [](OpEnvelope& e) { e.body.get_if<OpBody::Sealed>()->ct[0] ^= 1; }, false},
      {"nonce", [](OpEnvelope& e) { e.body.get_if<OpBody::Sealed>()->nonce[0] ^= 1; }, false},
      // The epoch is signed but not part of the associated data: the body still opens.
      {"epoch", [](OpEnvelope& e) { e.body.get_if<OpBody::Sealed>()->epoch += 1; }, true},
      {"signature", [](OpEnvelope& e) { e.sig[10] ^= 1; }, true},
  };
  Sealed s;
  for (const Case& c : cases) {
    OpEnvelope e = s.env;
    c.change(e);
    EXPECT_FALSE(e.verify_signature()) << c.what;
    EXPECT_EQ(e.open_body(s.key).has_value(), c.opens) << c.what;
  }
  OpEnvelope wrong_author = s.env;
  wrong_author.author.fill(0xFF);
  EXPECT_FALSE(wrong_author.verify_signature());
}

TEST(OpEnvelope, DecodingRefusesDamageAndIgnoresTrailingBytes) {
  Sealed s;
  const Bytes bytes = s.env.to_bytes();

  Bytes v2 = bytes;
  v2[0] = 2;
  EXPECT_EQ(OpEnvelope::from_bytes(v2).error(), MetaError::malformed("envelope version"));
  EXPECT_EQ(OpEnvelope::from_bytes(v2).error().to_string(), "malformed envelope version");
  // Each proper prefix, from the empty one to one byte short, must be reported as a damaged
  // envelope and not as a wrong version.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto r = OpEnvelope::from_bytes(std::span(bytes.data(), n));
    ASSERT_FALSE(r.has_value()) << n;
    ASSERT_EQ(r.error(), MetaError::malformed("envelope")) << n;
  }

  Bytes longer = bytes;
  append(longer, Bytes{0xDE, 0xAD});
  const auto decoded = OpEnvelope::from_bytes(longer);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->to_bytes(), bytes);
  EXPECT_EQ(decoded->id(), s.env.id());
}

// An envelope whose varints are longer than needed is the same envelope: same id, same signature
// check, same associated data.
TEST(OpEnvelope, NonMinimalVarintsIdentifyAsTheShortestForm) {
  Sealed s;
  const auto& body = *s.env.body.get_if<OpBody::Sealed>();
  Encoder e;
  e.u8(s.env.version);
  e.raw(s.env.zarn_id);
  e.raw(hex_bytes("81 00"));  // LogId variant 1 in two bytes
  e.raw(*s.env.log.container_id());
  e.raw(s.env.author);
  e.raw(hex_bytes("82 80 80 00"));  // seq 2 in four bytes
  e.raw(s.env.prev);
  e.u64(s.env.hlc.value());
  e.raw(hex_bytes("80 80 00"));  // body variant 0 in three bytes
  e.raw(hex_bytes("84 00"));     // epoch 4 in two bytes
  e.raw(body.nonce);
  e.raw(hex_bytes("95 80 00"));  // ct length 21 in three bytes
  // The length written by hand above holds only for this ciphertext: a longer or shorter fixture
  // plaintext fails here, not as a puzzling decoding error.
  ASSERT_EQ(body.ct.size(), 21u);
  e.raw(body.ct);
  e.raw(s.env.sig);
  const Bytes odd = std::move(e).take();
  // If the bytes did not differ, the checks below would prove nothing.
  ASSERT_NE(odd, s.env.to_bytes());

  const auto decoded = OpEnvelope::from_bytes(odd);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, s.env);
  EXPECT_EQ(decoded->to_bytes(), s.env.to_bytes());
  EXPECT_EQ(decoded->id(), s.env.id());
  EXPECT_TRUE(decoded->verify_signature());
  EXPECT_EQ(decoded->open_body(s.key), s.plaintext);
}

TEST(OpEnvelope, FreshNoncesGiveDifferentIds) {
  Sealed s;
  // Header, epoch, key, plaintext and seed are unchanged, so the difference comes from the nonce:
  // sealing the same content again gives another op.
  const OpEnvelope again = OpEnvelope::new_encrypted(s.env.header(), 4, s.key, s.plaintext, s.seed);
  EXPECT_NE(again.body, s.env.body);
  EXPECT_NE(again.id(), s.env.id());
}

TEST(OpEnvelope, LogKeysDifferByLogKind) {
  Id16 c;
  c.fill(1);
  const vz_crypto::Key epoch_key = key_of(3);
  const vz_crypto::Key zarn = log_key(LogId::zarn(), epoch_key);
  const vz_crypto::Key container = log_key(LogId::container(c), epoch_key);
  EXPECT_FALSE(zarn == container);
  EXPECT_FALSE(zarn == epoch_key);
  // The derivation must be repeatable, or a body sealed earlier under this log's key could not be
  // opened again.
  EXPECT_TRUE(log_key(LogId::container(c), epoch_key) == container);
}

}  // namespace
