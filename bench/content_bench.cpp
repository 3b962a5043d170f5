// One Node::write_content call of 1 GiB held in memory, beside a bare loop over the same bytes:
// cut, seal, and write each chunk file with a temporary file, a full flush, a rename and a folder
// flush, one chunk after the other. The two alternate (and which goes first), each writing new
// chunks (a new container: new keys) into the same file system (VZ_BENCH_DIR, default the
// temporary folder).
//
// Where the time goes, from the same run: "seal only" is the cut and seal without any file (the
// processor's share); the rest of each figure is writing and flushing.
// Reported: MiB/s of each (median of the runs) and write_content / bare loop (target >= 0.8x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_node.hpp"
#include "gib_input.hpp"
#include "timing.hpp"
#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"
#include "vz_store/chunkdir.hpp"
#include "vz_store/chunker.hpp"

namespace {

namespace fs = std::filesystem;
using vz_bench::median;
using vz_bench::seconds_of;

constexpr std::size_t kInputBytes = vz_bench::kGibInputBytes;
constexpr int kRuns = 3;

const std::vector<std::uint8_t>& input() { return vz_bench::gib_input(); }

// A reader over the input handing out what the chunker asks for.
vz_store::chunker::ReadFn memory_reader() {
  return [at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> vz::Result<std::size_t, std::error_code> {
    const auto& data = input();
    const std::size_t n = std::min(out.size(), data.size() - at);
    std::memcpy(out.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

// Cuts and seals the input; `write` gets each sealed chunk.
void cut_and_seal(const vz_crypto::ChunkKeys& keys, const vz_meta::Id16& container,
                  const std::function<void(const vz_crypto::SealedChunk&)>& write) {
  vz_crypto::Blake3Stream hash;
  auto chunks = vz_store::chunker::chunks(memory_reader());
  for (;;) {
    auto next = chunks.next();
    if (!next) std::abort();
    if (!*next) break;
    hash.update(**next);
    write(vz_crypto::encrypt_chunk(keys, container, 0, **next));
  }
  volatile auto sink = hash.digest()[0];
  (void)sink;
}


double mibps(double seconds) { return static_cast<double>(kInputBytes) / double(1 << 20) / seconds; }

struct Figures {
  std::vector<double> measured, bare, seal_only;
};
Figures figures;

void BM_WriteContentVsBareLoop(benchmark::State& state) {
  const fs::path dir = vz_bench::bench_dir("vz_content_bench_");
  vz_bench::BenchNode bench(dir / "node");
  vz_sync::Node& node = bench.node();
  for (auto _ : state) {
    const vz_meta::Id16 c_measured = bench.new_container();
    const vz_meta::Id16 c_bare = bench.new_container();
    const auto keys = node.read([&](const vz_meta::Meta& m) { return m.chunk_keys(c_bare, 0); });
    vz_store::ChunkDir bare_dir(dir / "bare");
    auto write_content = [&] { vz_bench::must(node.write_content(c_measured, memory_reader()), "write_content"); };
    auto bare_loop = [&] {
      cut_and_seal(*keys, c_bare, [&](const vz_crypto::SealedChunk& s) {
        if (bare_dir.write(c_bare, s.id, s.bytes)) std::abort();
      });
    };
    double t_measured = 0, t_bare = 0;
    if (figures.measured.size() % 2 == 0) {
      t_measured = seconds_of(write_content);
      t_bare = seconds_of(bare_loop);
    } else {
      t_bare = seconds_of(bare_loop);
      t_measured = seconds_of(write_content);
    }
    const double t_seal = seconds_of([&] { cut_and_seal(*keys, c_bare, [](const vz_crypto::SealedChunk&) {}); });
    figures.measured.push_back(t_measured);
    figures.bare.push_back(t_bare);
    figures.seal_only.push_back(t_seal);
    state.SetIterationTime(t_measured);
    state.counters["write_content_MiBps"] = mibps(t_measured);
    state.counters["bare_loop_MiBps"] = mibps(t_bare);
    state.counters["seal_only_MiBps"] = mibps(t_seal);
    state.counters["ratio"] = t_bare / t_measured;
    std::error_code ec;
    fs::remove_all(dir / "bare", ec);
  }
}
BENCHMARK(BM_WriteContentVsBareLoop)->Iterations(1)->Repetitions(kRuns)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  input();  // made before any measurement
  benchmark::RunSpecifiedBenchmarks();
  if (!figures.measured.empty()) {
    std::printf("\n1 GiB in memory, median of %zu runs, MiB/s:\n", figures.measured.size());
    std::printf("  write_content, one call           %8.0f\n", mibps(median(figures.measured)));
    std::printf("  bare loop (cut, seal, write each) %8.0f\n", mibps(median(figures.bare)));
    std::printf("  cut and seal only (no files)      %8.0f\n", mibps(median(figures.seal_only)));
    std::printf("write_content / bare loop:          %6.2fx   (target >= 0.8x)\n",
                median(figures.bare) / median(figures.measured));
  }
  benchmark::Shutdown();
  return 0;
}
