/*
 * Seals a short secret to an X25519 public key and opens it again with single-shot HPKE, and
 * builds the info bytes that bind a sealed key to its purpose. Both directions take the same path:
 * x25519 gives the DH output, extract_and_expand turns it into the shared secret, and key_schedule
 * derives the AEAD key and nonce from that and the info. Sealer and opener must feed identical
 * bytes into each step, because a difference shows up only as a failed tag.
 */
#include "vz_crypto/hpke.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "vz_crypto/chacha20_poly1305.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hpke_detail.hpp"
#include "vz_crypto/util.hpp"

namespace vz_crypto {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Suite ids: the KEM's for its own derivations, the whole suite's for the key schedule.
constexpr std::array<std::uint8_t, 5> kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
// Mixed into each key schedule derivation, so changing one byte changes the key and nonce and
// earlier sealed bytes stop opening.
constexpr std::array<std::uint8_t, 10> kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

// The span views the characters of s without copying, so they must outlive it.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// HMAC-SHA256 whose state is wiped when it goes.
class Hmac {
 public:
  // libsodium declares its pointers non-null even for empty inputs.
  explicit Hmac(Bytes key) {
    static constexpr std::uint8_t kNone = 0;
    crypto_auth_hmacsha256_init(&st_, key.empty() ? &kNone : key.data(), key.size());
  }
  ~Hmac() { sodium_memzero(&st_, sizeof st_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  // Skips empty spans, whose data() may be null, and returns the object so that the parts can be
  // chained in hashing order.
  Hmac& update(Bytes b) {
    if (!b.empty()) crypto_auth_hmacsha256_update(&st_, b.data(), b.size());
    return *this;
  }
  // Ends the computation; use a new Hmac for the next one.
  void final(std::span<std::uint8_t, 32> out) { crypto_auth_hmacsha256_final(&st_, out.data()); }

 private:
  crypto_auth_hmacsha256_state st_;
};

// LabeledExtract: HKDF-Extract(salt, "HPKE-v1" || suite || label || ikm). An empty salt is
// HMAC's all-zero key, as HKDF asks.
void labeled_extract(Bytes suite, Bytes salt, std::string_view label, Bytes ikm, std::span<std::uint8_t, 32> out) {
  // The temporary Hmac lives until the end of this statement, so its state is wiped only after
  // final has written out.
  Hmac(salt).update(text(kVersionLabel)).update(suite).update(text(label)).update(ikm).final(out);
}

// LabeledExpand for at most one hash length: T(1) = HMAC(prk, length || "HPKE-v1" || suite ||
// label || info || 0x01), truncated.
void labeled_expand(Bytes suite, Bytes prk, std::string_view label, Bytes info, std::span<std::uint8_t> out) {
  // The length is two bytes, big-endian: a 12-byte nonce gives 00 0c. The caller must keep out at
  // 32 bytes or less, as t holds no more.
  const std::array<std::uint8_t, 2> length = {0, static_cast<std::uint8_t>(out.size())};
  const std::array<std::uint8_t, 1> counter = {1};
  vz::Secret<32> t;
  Hmac(prk)
      .update(length)
      .update(text(kVersionLabel))
      .update(suite)
      .update(text(label))
      .update(info)
      .update(counter)
      .final(t.mut_span());
  std::memcpy(out.data(), t.data(), out.size());
}

// X25519 on a clamped copy of the secret, which is wiped when it goes. False when libsodium
// refuses (an all-zero result: a low-order point).
bool x25519(const KxSecret& secret, const std::uint8_t* point, std::span<std::uint8_t, 32> out) {
  detail::ensure_sodium();
  KxSecret clamped = secret.clone();
  // Clamping clears the low three bits of the first byte, clears the top bit of the last and sets
  // the one below it. A first byte of 0x77 becomes 0x70, and a last byte of 0x2a becomes 0x6a.
  clamped.data()[0] &= 248;
  clamped.data()[31] &= 127;
  clamped.data()[31] |= 64;
  // A null point selects the base point, which yields the public key of the secret.
  const int rc = point == nullptr ? crypto_scalarmult_base(out.data(), clamped.data())
                                  : crypto_scalarmult(out.data(), clamped.data(), point);
  return rc == 0;
}

// DHKEM ExtractAndExpand: the shared secret from the DH output and enc || pkR.
void extract_and_expand(const vz::Secret<32>& dh, Bytes enc, Bytes pk_r, vz::Secret<32>& shared) {
  std::array<std::uint8_t, 64> kem_context;
  // Order matters: the encapsulated key fills bytes 0 to 31 and the recipient's public key bytes
  // 32 to 63. Both spans must hold at least 32 bytes.
  std::memcpy(kem_context.data(), enc.data(), 32);
  std::memcpy(kem_context.data() + 32, pk_r.data(), 32);
  vz::Secret<32> prk;
  labeled_extract(kKemSuite, {}, "eae_prk", dh.span(), prk.mut_span());
  labeled_expand(kKemSuite, prk.span(), "shared_secret", kem_context, shared.mut_span());
}

// What key_schedule hands to the AEAD. The key is wiped by its own type; the nonce is kept in a
// plain array.
struct AeadContext {
  vz::Secret<32> key;
  std::array<std::uint8_t, 12> base_nonce{};
};

// KeySchedule for mode_base (empty psk and psk id).
void key_schedule(const vz::Secret<32>& shared, Bytes info, AeadContext& out) {
  // Mode byte at 0, psk_id_hash at 1 to 32, info_hash at 33 to 64. This is how the info reaches
  // both the key and the nonce.
  std::array<std::uint8_t, 65> context;
  context[0] = kModeBase;
  labeled_extract(kHpkeSuite, {}, "psk_id_hash", {}, std::span<std::uint8_t, 32>(context.data() + 1, 32));
  labeled_extract(kHpkeSuite, {}, "info_hash", info, std::span<std::uint8_t, 32>(context.data() + 33, 32));
  vz::Secret<32> secret;
  // The shared secret goes in as the salt and the empty psk as the input key material; swapping
  // them would give other keys.
  labeled_extract(kHpkeSuite, shared.span(), "secret", {}, secret.mut_span());
  labeled_expand(kHpkeSuite, secret.span(), "key", context, out.key.mut_span());
  labeled_expand(kHpkeSuite, secret.span(), "base_nonce", context, out.base_nonce);
}

}  // namespace

namespace detail {

vz::Result<std::vector<std::uint8_t>, CryptoError> hpke_seal_with_ephemeral(
    const KxSecret& ephemeral, std::span<const std::uint8_t, kKxBytes> recipient, Bytes info, Bytes aad,
    Bytes plaintext) {
  // Sized once for the whole message: a 32-byte plaintext gives 32 + 32 + 16 = 80 bytes.
  std::vector<std::uint8_t> out(kEncapsulatedKeyBytes + plaintext.size() + kTagBytes);
  // A view into out, so computing the ephemeral public key also writes it into the message.
  std::span<std::uint8_t, 32> enc(out.data(), 32);
  vz::Secret<32> dh;
  if (!x25519(ephemeral, nullptr, enc) || !x25519(ephemeral, recipient.data(), dh.mut_span()))
    return vz::unexpected(CryptoError::bad_key());
  vz::Secret<32> shared;
  extract_and_expand(dh, enc, recipient, shared);
  AeadContext ctx;
  key_schedule(shared, info, ctx);
  // A single message: sequence number 0, so the nonce is the base nonce.
  if (!chacha20_poly1305_seal(ctx.key.span(), ctx.base_nonce, aad, plaintext, out.data() + kEncapsulatedKeyBytes,
                              std::span<std::uint8_t, kTagBytes>(out.data() + out.size() - kTagBytes, kTagBytes)))
    return vz::unexpected(CryptoError::bad_key());
  return out;
}

vz::Result<vz::SecretBytes, CryptoError> hpke_open_with_aad(const KxSecret& secret, Bytes info, Bytes aad,
                                                            Bytes sealed) {
  // Must come first: the split below and the subtraction for n rely on at least 48 bytes.
  if (sealed.size() < kHpkeOverheadBytes) return vz::unexpected(CryptoError::malformed("sealed key too short"));
  KxPublic pk_r;
  // The public key is recomputed from the secret because the sealer hashed it into the shared
  // secret.
  if (!x25519(secret, nullptr, pk_r)) return vz::unexpected(CryptoError::bad_key());
  const Bytes enc = sealed.first(kEncapsulatedKeyBytes);
  vz::Secret<32> dh;
  // Here the point comes from the message, so a refusal counts as a failed decryption and not as a
  // bad key.
  if (!x25519(secret, enc.data(), dh.mut_span())) return vz::unexpected(CryptoError::decrypt());
  vz::Secret<32> shared;
  extract_and_expand(dh, enc, pk_r, shared);
  AeadContext ctx;
  key_schedule(shared, info, ctx);
  const Bytes body = sealed.subspan(kEncapsulatedKeyBytes);
  // Cannot wrap: 48 sealed bytes leave a body of 16 and n = 0, an empty plaintext.
  const std::size_t n = body.size() - kTagBytes;
  vz::SecretBytes out(n);
  // If the tag does not match, out is dropped and the caller gets only the error.
  if (!chacha20_poly1305_open(ctx.key.span(), ctx.base_nonce, aad, body.first(n), out.data(),
                              body.subspan(n).first<kTagBytes>()))
    return vz::unexpected(CryptoError::decrypt());
  return out;
}

}  // namespace detail

vz::Result<KxPublic, CryptoError> kx_public(const KxSecret& secret) {
  KxPublic out;
  if (!x25519(secret, nullptr, out)) return vz::unexpected(CryptoError::bad_key());
  return out;
}

vz::Result<std::vector<std::uint8_t>, CryptoError> hpke_seal(std::span<const std::uint8_t, kKxBytes> recipient,
                                                             Bytes info, Bytes plaintext) {
  // The AEAD key and nonce follow from the ephemeral key, recipient and info alone, so repeating
  // an ephemeral key for the same two would reuse the nonce with the same key.
  const KxSecret ephemeral(random<kKxBytes>());
  return detail::hpke_seal_with_ephemeral(ephemeral, recipient, info, {}, plaintext);
}

vz::Result<vz::SecretBytes, CryptoError> hpke_open(const KxSecret& secret, Bytes info, Bytes sealed) {
  return detail::hpke_open_with_aad(secret, info, {}, sealed);
}

namespace {

// kSealInfoPrefix || label || 0x00 || zarn id || container (empty for a zarn key) || epoch (big-endian).
std::vector<std::uint8_t> seal_info(std::string_view label, std::span<const std::uint8_t, 32> zarn_id,
                                    std::span<const std::uint8_t> container, std::uint32_t epoch) {
  const std::size_t prefix = kSealInfoPrefix.size();
  // The 1 is for the 0x00 after the label and the 4 for the epoch. Container key: 18 + 13 + 1 + 32
  // + 16 + 4 = 84.
  std::vector<std::uint8_t> out(prefix + label.size() + 1 + zarn_id.size() + container.size() + 4);
  std::uint8_t* p = out.data();
  p = std::copy_n(kSealInfoPrefix.bytes().data(), prefix, p);
  p = std::copy_n(label.data(), label.size(), p);
  *p++ = 0x00;
  p = std::copy_n(zarn_id.data(), zarn_id.size(), p);
  p = std::copy_n(container.data(), container.size(), p);
  // Highest byte first: epoch 0x01020304 is written as 01 02 03 04, whatever the byte order of the
  // machine.
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(epoch >> shift);
  return out;
}

}  // namespace

std::vector<std::uint8_t> zarn_key_info(std::span<const std::uint8_t, 32> zarn_id, std::uint32_t epoch) {
  // With no container the epoch directly follows the zarn id: 18 + 8 + 1 + 32 + 4 = 63 bytes.
  return seal_info(kZarnKeyLabel.view(), zarn_id, {}, epoch);
}

std::vector<std::uint8_t> container_key_info(std::span<const std::uint8_t, 32> zarn_id,
                                             std::span<const std::uint8_t, 16> container_id, std::uint32_t epoch) {
  // The separate label and the container id keep this info distinct from that of a zarn key with
  // the same zarn and epoch.
  return seal_info(kContainerKeyLabel.view(), zarn_id, container_id, epoch);
}

}  // namespace vz_crypto
