#include "vz_crypto/sign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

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

}  // namespace vz_crypto
