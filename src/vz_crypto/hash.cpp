/*
 * Wraps the BLAKE3 C library, whose calls go in the order init, update, finalize. The init call
 * picks the mode: plain, keyed or derive-key. The two functions that take key material run on the
 * wiping Hasher, while plain hashing uses a bare state.
 */
#include "vz_crypto/hash.hpp"

#include <blake3.h>

#include "vz/platform/zero.hpp"

namespace vz_crypto {
namespace {

// A hasher whose state (which holds the key in keyed and derive-key modes) is wiped when it goes.
class Hasher {
 public:
  // Leaves h_ uninitialised, so an init call on get() must come before update.
  Hasher() = default;
  ~Hasher() { vz::secure_zero(&h_, sizeof h_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  blake3_hasher* get() { return &h_; }

 private:
  blake3_hasher h_;
};

}  // namespace

Hash blake3(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Defined here so that the header needs no blake3.h; the destructor and moves are defaulted below,
// where State is complete.
struct Blake3Stream::State {
  blake3_hasher h;
};

Blake3Stream::Blake3Stream() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Stream::~Blake3Stream() = default;
Blake3Stream::Blake3Stream(Blake3Stream&&) noexcept = default;
Blake3Stream& Blake3Stream::operator=(Blake3Stream&&) noexcept = default;

// A moved-from stream has a null state_ and must not be used until it is assigned again.
void Blake3Stream::update(std::span<const std::uint8_t> data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }

Hash Blake3Stream::digest() const {
  Hash out;
  // Finalizing leaves the state unchanged, so digest() can be const and feeding can go on.
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

void blake3_keyed(const vz::Secret<32>& key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Hasher h;
  blake3_hasher_init_keyed(h.get(), key.data());
  blake3_hasher_update(h.get(), data.data(), data.size());
  blake3_hasher_finalize(h.get(), out.data(), out.size());
}

vz::Secret<32> derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Hasher h;
  // The raw variant takes a length, so the context needs no terminating NUL.
  blake3_hasher_init_derive_key_raw(h.get(), context.data(), context.size());
  blake3_hasher_update(h.get(), key_material.data(), key_material.size());
  vz::Secret<32> out;
  blake3_hasher_finalize(h.get(), out.data(), out.size());
  return out;
}

}  // namespace vz_crypto
