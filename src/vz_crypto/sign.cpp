#include "vz_crypto/sign.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "vz/fatal.hpp"

// OpenSSL's Ed25519 is used for all three operations: its verification is the ordinary RFC 8032
// form (libsodium's is stricter and refuses signatures other verifiers accept). OpenSSL expands
// the seed (SHA-512, clamping) on its own stack and cleanses it when the operation ends, and
// frees the raw private key with a cleansing free.

namespace vz_crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* b = BN_new();
  ~Bn() { BN_free(b); }
};

Pkey private_key(const SigningSeed& seed, const char* failure) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) vz::fatal(failure);
  return key;
}

}  // namespace

Signature sign(const SigningSeed& seed, std::span<const std::uint8_t> message) {
  constexpr const char* kFailed = "signature operation failed";
  Pkey key = private_key(seed, kFailed);
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    vz::fatal(kFailed);
  return sig;
}

bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureBytes> signature) {
  // The raw key is only copied here; whether it decodes to a point is found out by the
  // verification itself, which then refuses.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refusal leaves entries on this thread's OpenSSL error queue; they mean nothing to anyone else.
  if (!ok) ERR_clear_error();
  return ok;
}

PublicKey signing_public(const SigningSeed& seed) {
  constexpr const char* kFailed = "public key of a signing seed failed";
  Pkey key = private_key(seed, kFailed);
  PublicKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) vz::fatal(kFailed);
  return out;
}

bool public_key_valid(std::span<const std::uint8_t, kPublicKeyBytes> key) {
  // y is the little-endian number without the top bit, which is the sign of x.
  std::array<std::uint8_t, 32> be;
  std::reverse_copy(key.begin(), key.end(), be.begin());
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BnCtx ctx;
  Bn p, y, d, u, v, w, e, one, t;
  if (ctx.ctx == nullptr) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.b, 255);
  BN_sub_word(p.b, 19);
  BN_bin2bn(be.data(), 32, y.b);
  if (BN_cmp(y.b, p.b) >= 0) return false;
  BN_one(one.b);
  BN_set_word(t.b, 121666);
  BN_mod_inverse(t.b, t.b, p.b, ctx.ctx);
  BN_set_word(d.b, 121665);
  BN_sub(d.b, p.b, d.b);
  BN_mod_mul(d.b, d.b, t.b, p.b, ctx.ctx);
  // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square mod p.
  BN_mod_sqr(t.b, y.b, p.b, ctx.ctx);
  BN_mod_sub(u.b, t.b, one.b, p.b, ctx.ctx);
  BN_mod_mul(v.b, d.b, t.b, p.b, ctx.ctx);
  BN_mod_add(v.b, v.b, one.b, p.b, ctx.ctx);
  if (BN_mod_inverse(v.b, v.b, p.b, ctx.ctx) == nullptr) return false;
  BN_mod_mul(w.b, u.b, v.b, p.b, ctx.ctx);
  if (BN_is_zero(w.b)) return !x_sign;  // x = 0 has no negative form
  // Euler's criterion: w^((p-1)/2) == 1.
  BN_sub(e.b, p.b, one.b);
  BN_rshift1(e.b, e.b);
  BN_mod_exp(t.b, w.b, e.b, p.b, ctx.ctx);
  return BN_is_one(t.b) != 0;
}

}  // namespace vz_crypto
