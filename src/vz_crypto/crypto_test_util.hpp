#pragma once
// Shared pieces of the crypto tests: known-answer inputs written as hex.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vz/hex.hpp"

namespace vz_crypto::testing {

// The bytes of a hex literal (which must be valid hex).
inline std::vector<std::uint8_t> hex(std::string_view s) { return vz::from_hex(s).value(); }

// A fixed-size key or value from a hex literal of exactly N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  const auto v = hex(s);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(v.size(), N), a.begin());
  return a;
}

}  // namespace vz_crypto::testing
