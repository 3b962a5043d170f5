#pragma once
// Two ways of doing the same n operations, timed in alternating blocks (which goes first swaps
// from block to block), so that a shared machine's drift weighs on both alike; the figures go
// into the benchmark's counters as microseconds per operation and the ratio baseline / measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vz_bench {

// Runs measured(i) and baseline(i) for i in [0, n), in blocks of `block`; reports the measured
// side's time as the iteration's manual time and the counters "<name>_us_per_put",
// "baseline_us_per_put" and "ratio".
template <class Measured, class Baseline>
void time_alternating(benchmark::State& state, const std::string& name, std::size_t n, std::size_t block,
                      Measured&& measured, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration in_measured{}, in_baseline{};
  auto run = [&](auto& op, Clock::duration& total, std::size_t from) {
    const auto t0 = Clock::now();
    for (std::size_t i = from; i < from + block && i < n; ++i) op(i);
    total += Clock::now() - t0;
  };
  for (std::size_t b = 0; b * block < n; ++b) {
    if (b % 2 == 0) {
      run(measured, in_measured, b * block);
      run(baseline, in_baseline, b * block);
    } else {
      run(baseline, in_baseline, b * block);
      run(measured, in_measured, b * block);
    }
  }
  const double measured_s = std::chrono::duration<double>(in_measured).count();
  const double baseline_s = std::chrono::duration<double>(in_baseline).count();
  state.SetIterationTime(measured_s);
  state.counters[name + "_us_per_put"] = measured_s * 1e6 / static_cast<double>(n);
  state.counters["baseline_us_per_put"] = baseline_s * 1e6 / static_cast<double>(n);
  state.counters["ratio"] = baseline_s / measured_s;
}

}  // namespace vz_bench
