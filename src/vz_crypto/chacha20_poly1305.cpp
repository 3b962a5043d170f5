#include "vz_crypto/chacha20_poly1305.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include "vz/fatal.hpp"

namespace vz_crypto::detail {
namespace {

// Fetched once: an implicit fetch on every init would cost a lookup per operation.
const EVP_CIPHER* cipher() {
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (fetched == nullptr) vz::fatal("OpenSSL has no ChaCha20-Poly1305");
    return fetched;
  }();
  return c;
}

// One context per thread, reused across operations. After each operation it is reset, which
// frees and cleanses the key material the provider holds, so no key outlives its operation.
class ThreadContext {
 public:
  ThreadContext() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) vz::fatal("EVP_CIPHER_CTX_new failed");
  }
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class ScopedContext {
 public:
  ScopedContext() {
    thread_local ThreadContext tc;
    ctx_ = tc.get();
  }
  ~ScopedContext() { EVP_CIPHER_CTX_reset(ctx_); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// EVP takes int lengths; longer inputs go through in pieces (a multiple of the block size).
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

bool run_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kPieceBytes, in.size() - done);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &outl, in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out + done, &outl, in.data() + done, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(outl) != n) return false;
    done += n;
  }
  return true;
}

bool run_ad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> ad) {
  std::size_t done = 0;
  while (done < ad.size()) {
    const std::size_t n = std::min(kPieceBytes, ad.size() - done);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) vz::fatal("libsodium failed to initialise");
}

bool chacha20_poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in,
                            std::uint8_t* out, std::span<std::uint8_t, kTagBytes> tag) {
  ScopedContext sc;
  EVP_CIPHER_CTX* ctx = sc.get();
  int outl = 0;
  std::uint8_t tail[32];  // the stream cipher writes nothing at the end; EVP wants room anyway
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher(), key.data(), nonce.data(), nullptr) == 1 &&
                  run_ad(ctx, true, ad) && run_update(ctx, true, in, out) &&
                  EVP_EncryptFinal_ex(ctx, tail, &outl) == 1 && outl == 0 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
  return ok;
}

bool chacha20_poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in,
                            std::uint8_t* out, std::span<const std::uint8_t, kTagBytes> tag) {
  ScopedContext sc;
  EVP_CIPHER_CTX* ctx = sc.get();
  int outl = 0;
  std::uint8_t tail[32];
  // The tag is set before the data: OpenSSL checks it in the final call.
  const bool ok =
      EVP_DecryptInit_ex2(ctx, cipher(), key.data(), nonce.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      run_ad(ctx, false, ad) && run_update(ctx, false, in, out) &&
      EVP_DecryptFinal_ex(ctx, tail, &outl) == 1 && outl == 0;
  if (!ok && !in.empty()) sodium_memzero(out, in.size());
  return ok;
}

}  // namespace vz_crypto::detail
