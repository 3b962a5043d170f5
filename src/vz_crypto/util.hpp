#pragma once
// Random bytes from the operating system's secure source, and constant-time comparison.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vz_crypto {

// Fills `out` with random bytes (getrandom on Linux, arc4random on macOS, through libsodium).
void random_fill(std::span<std::uint8_t> out);

// N random bytes: 16 for new ids, 32 for new secrets. A new secret goes straight into a
// vz::Secret: `vz::Secret<32>(random<32>())` wipes the temporary.
template <std::size_t N>
std::array<std::uint8_t, N> random() {
  std::array<std::uint8_t, N> out;
  random_fill(out);
  return out;
}

// True when both sequences have the same length and the same bytes. For equal lengths every
// byte is compared, without an early exit, so the time does not tell where a difference lies.
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vz_crypto
