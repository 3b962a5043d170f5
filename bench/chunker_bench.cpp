// The content chunker over 1 GiB held in memory, beside single-thread BLAKE3 of the same bytes
// measured in the same run. The reader hands out as much as the chunker asks for (a plain copy),
// so the figure is the chunker's own cost plus one copy in and one copy out per byte.
// Reported: MiB/s of each (fastest of the repetitions) and chunker / BLAKE3 (target >= 0.25x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "best_of.hpp"
#include "gib_input.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_store/chunker.hpp"

namespace {

constexpr std::size_t kInputBytes = vz_bench::kGibInputBytes;

const std::vector<std::uint8_t>& input() { return vz_bench::gib_input(); }

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

void BM_Chunker(benchmark::State& state) {
  const auto& data = input();
  std::size_t count = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    auto chunks = vz_store::chunker::chunks(
        [&](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
          const std::size_t n = std::min(out.size(), data.size() - at);
          std::memcpy(out.data(), data.data() + at, n);
          at += n;
          return n;
        });
    count = 0;
    for (;;) {
      auto next = chunks.next();
      if (!next) {
        state.SkipWithError("chunker failed");
        return;
      }
      if (!*next) break;
      benchmark::DoNotOptimize((*next)->data());
      ++count;
    }
  }
  state.counters["chunks"] = static_cast<double>(count);
  set_bytes(state);
}

void BM_Blake3(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    auto h = vz_crypto::blake3(data);
    benchmark::DoNotOptimize(h.data());
  }
  set_bytes(state);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Chunker)->Repetitions(kRepetitions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3)->Repetitions(kRepetitions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  input();  // built before any measurement
  vz_bench::BestOfReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double chunker = reporter.mibps("BM_Chunker", kInputBytes);
  const double blake3 = reporter.mibps("BM_Blake3", kInputBytes);
  std::printf("\n1 GiB in memory, fastest of %d repetitions, MiB/s:\n", kRepetitions);
  std::printf("  chunker                     %9.0f\n", chunker);
  std::printf("  BLAKE3, one thread          %9.0f\n", blake3);
  if (blake3 > 0) std::printf("chunker / BLAKE3:            %6.2fx   (target >= 0.25x)\n", chunker / blake3);
  benchmark::Shutdown();
  return 0;
}
