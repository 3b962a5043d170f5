#pragma once
// 1 GiB of incompressible bytes from a fixed seed, held in memory, the same in every run: the
// input of the in-memory content benchmarks. Made on first use.
#include <cstdint>
#include <cstring>
#include <vector>

namespace vz_bench {

inline constexpr std::size_t kGibInputBytes = std::size_t{1} << 30;

inline const std::vector<std::uint8_t>& gib_input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kGibInputBytes);
    std::uint64_t s = 0x1234;
    for (std::size_t i = 0; i < v.size(); i += 8) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t z = s ^ (s >> 29);
      std::memcpy(v.data() + i, &z, 8);
    }
    return v;
  }();
  return data;
}

}  // namespace vz_bench
