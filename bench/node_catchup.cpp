// Catch-up of an empty device between two started nodes over QUIC on loopback: node A holds
// 100,000 file operations of one container, node B has just joined (genesis and zarn key only) and
// knows A's address. Both run their accept loop, peer manager and maintenance loop; the clock runs
// from B's start until B stores every operation A holds. Baseline in the same run:
// `Meta::ingest_page` of the same envelopes alone. Target: at least 0.7x the baseline's rate.
#include <benchmark/benchmark.h>

#include "catchup_common.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_sync/node_transport.hpp"

namespace {

using namespace vz_bench;

const std::size_t kOps = bench_ops();
bool g_written = false;

const AuthoredLog& written() {
  static const AuthoredLog w = [] {
    g_written = true;
    return author_log("vz_bench_node_catchup", kOps);
  }();
  return w;
}

double seconds_of_catch_up(int run) {
  const AuthoredLog& w = written();
  const auto b_path = w.dir / ("b-" + std::to_string(run) + ".db");
  double seconds = 0;
  {
    Runtime rt;
    const Id32 a_id = identity_of(1).device_id;
    auto a = start_node(must(Meta::open(open_db(w.dir / "author.db"), vz_meta::Clock::system(), identity_of(1)), "open A"),
                        w.dir / "data-a", 1, rt);
    const auto start = std::chrono::steady_clock::now();
    Meta b_meta = joined_reader(w, b_path);
    auto b = start_node(std::move(b_meta), w.dir / ("data-b-" + std::to_string(run)), 2, rt);
    for (const std::string& hint : a->transport()->address_hints()) b->transport()->add_address_hint(a_id, hint);
    wait_for_catch_up(w, *b, a_id);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rt.run(stop(b));
    rt.run(stop(a));
  }
  remove_db(b_path);
  return seconds;
}

void BM_NodeCatchUp(benchmark::State& state) {
  written();
  double ours = 0, bare = 0;
  int run = 0;
  for (auto _ : state) {
    const double base = seconds_of_ingest_pages(written(), run);
    const double a = seconds_of_catch_up(run++);
    ours += a;
    bare += base;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kOps);
  state.counters["catch_up_ops_per_s"] = n / ours;
  state.counters["ingest_page_ops_per_s"] = n / bare;
  state.counters["ratio_vs_baseline"] = bare / ours;
}
BENCHMARK(BM_NodeCatchUp)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_written) std::filesystem::remove_all(written().dir);
  return 0;
}
