#pragma once
// Wall-clock timing of one call and the median of several runs, for benchmarks that time whole
// operations themselves and print their figures beside a baseline.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace vz_bench {

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vz_bench
