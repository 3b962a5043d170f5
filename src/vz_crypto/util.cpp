#include "vz_crypto/util.hpp"

#include <sodium.h>

#include "vz_crypto/chacha20_poly1305.hpp"

namespace vz_crypto {

void random_fill(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every pair goes through volatile reads, so the compiler can neither stop at the first
  // difference nor turn the loop into memcmp.
  const volatile std::uint8_t* pa = a.data();
  const volatile std::uint8_t* pb = b.data();
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (pa[i] ^ pb[i]));
  return diff == 0;
}

}  // namespace vz_crypto
