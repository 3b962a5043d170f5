#pragma once
// Wall-clock timing of one call and the median of several runs, for benchmarks that time whole
// operations themselves and print their figures beside a baseline.
#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace vz_bench {

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times `a` and `b` once each; which goes first alternates with `run_no`, so that a shared
// machine's drift weighs on both alike. The seconds of a and of b.
inline std::pair<double, double> seconds_alternating(int run_no, const std::function<void()>& a,
                                                     const std::function<void()>& b) {
  if (run_no % 2 == 0) {
    const double ta = seconds_of(a);
    return {ta, seconds_of(b)};
  }
  const double tb = seconds_of(b);
  return {seconds_of(a), tb};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vz_bench
