// Ingesting 100,000 file operations authored by another engine, delivered in pages of 1,000 as a
// peer sends them, into a joined engine that holds the container's key: every operation is
// decoded, verified, chained, stored, observed and applied to the container fold with its rows
// written. Baseline in the same run: verifying the same 100,000 Ed25519 signatures alone, on one
// thread. Target: ingest at least 0.6x the verification-only rate (a page's envelopes are decoded
// and verified on several threads ahead of the serial steps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "authored_log.hpp"

namespace {

using namespace vz_bench;

const std::size_t kOps = bench_ops();
constexpr std::size_t kPage = 1'000;

bool g_written = false;

// The author's side: 100,000 file operations written through its engine, read back in pages.
const AuthoredLog& written() {
  static const AuthoredLog w = [] {
    g_written = true;
    return author_log("vz_bench_ingest", kOps);
  }();
  return w;
}

// `ops` cut into pages of kPage, as a peer sends them.
std::vector<std::vector<Bytes>> pages_of(const std::vector<Bytes>& ops) {
  std::vector<std::vector<Bytes>> pages;
  for (std::size_t at = 0; at < ops.size(); at += kPage) {
    const auto end = ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), at + kPage));
    pages.emplace_back(ops.begin() + static_cast<std::ptrdiff_t>(at), end);
  }
  return pages;
}

double seconds_of_verify_only() {
  const AuthoredLog& w = written();
  std::vector<vz_meta::OpEnvelope> envs;
  envs.reserve(kOps);
  for (const Bytes& b : w.file_ops) envs.push_back(must(vz_meta::OpEnvelope::from_bytes(b), "decode"));
  const auto start = std::chrono::steady_clock::now();
  std::size_t good = 0;
  for (const vz_meta::OpEnvelope& env : envs) good += env.verify_signature() ? 1 : 0;
  const auto end = std::chrono::steady_clock::now();
  if (good != kOps) vz::fatal("verification failed");
  return std::chrono::duration<double>(end - start).count();
}

double seconds_of_ingest(int run) {
  const AuthoredLog& w = written();
  const auto path = w.dir / ("reader-" + std::to_string(run) + ".db");
  const std::vector<std::vector<Bytes>> file_pages = pages_of(w.file_ops);
  double seconds = 0;
  {
    Meta m = joined_reader(w, path);
    for (const Bytes& b : w.zarn_ops) must(m.ingest(b), "ingest zarn op");
    std::size_t applied = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& page : file_pages) {
      for (auto& result : m.ingest_page(page)) {
        const vz_meta::IngestOutcome out = must(std::move(result), "ingest file op");
        applied += out.is<vz_meta::IngestOutcome::Applied>() ? 1 : 0;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    if (applied != kOps) vz::fatal("not every file op was applied");
    seconds = std::chrono::duration<double>(end - start).count();
  }
  remove_db(path);
  return seconds;
}

void BM_IngestFileOps(benchmark::State& state) {
  written();
  double ours = 0, bare = 0;
  int run = 0;
  for (auto _ : state) {
    const double b = seconds_of_verify_only();
    const double a = seconds_of_ingest(run++);
    ours += a;
    bare += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations()) * kOps;
  state.counters["ingest_ops_per_s"] = n / ours;
  state.counters["verify_only_ops_per_s"] = n / bare;
  state.counters["ratio_vs_baseline"] = bare / ours;
}
BENCHMARK(BM_IngestFileOps)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_written) std::filesystem::remove_all(written().dir);
  return 0;
}
