// Catch-up of an empty device over a sync session: node A holds 100,000 file operations of one
// container; node B has just joined (genesis and zarn key only). B dials A over the in-memory
// transport and the clock runs until B stores every operation A holds. Baseline in the same run:
// `Meta::ingest_page` of the same envelopes (zarn log first), in pages of 256, into another freshly
// joined engine. Target: at least 0.8x the baseline's rate.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "catchup_common.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/session.hpp"

namespace {

using namespace vz_bench;

const std::size_t kOps = bench_ops();

bool g_written = false;

// A's database ("author.db"): B added, the container granted to both, kOps file operations by A.
const AuthoredLog& written() {
  static const AuthoredLog w = [] {
    g_written = true;
    return author_log("vz_bench_catchup", kOps);
  }();
  return w;
}

std::shared_ptr<vz_sync::Node> node_of(Meta meta, const std::filesystem::path& data_dir,
                                       std::shared_ptr<vz_net::Transport> transport, Runtime& rt) {
  return must(vz_sync::Node::build(vz_sync::Node::Parts{std::move(meta), data_dir, vz_sync::NodeConfig{},
                                                        std::move(transport),
                                                        vz::Secret<32>(std::array<std::uint8_t, 32>{9}),
                                                        rt.executor()}),
              "build node");
}

asio::awaitable<void> serve_one(std::shared_ptr<vz_sync::Node> node) {
  auto in = co_await node->transport()->accept();
  if (in) co_await vz_sync::run_session(node, in->remote, std::move(in->stream), false);
}

asio::awaitable<void> dial(std::shared_ptr<vz_sync::Node> node, Id32 peer) {
  auto stream = co_await node->transport()->open(peer, vz_net::Proto::Sync);
  if (stream) co_await vz_sync::run_session(node, peer, std::move(*stream), true);
}

double seconds_of_catch_up(int run) {
  const AuthoredLog& w = written();
  const auto b_path = w.dir / ("b-" + std::to_string(run) + ".db");
  double seconds = 0;
  {
    Runtime rt;
    auto net = vz_net::MemNetwork::create();
    const Id32 a_id = identity_of(1).device_id, b_id = identity_of(2).device_id;
    auto a = node_of(must(Meta::open(open_db(w.dir / "author.db"), vz_meta::Clock::system(), identity_of(1)), "open A"),
                     w.dir / "data-a", net->add(a_id), rt);
    auto b = node_of(joined_reader(w, b_path), w.dir / ("data-b-" + std::to_string(run)), net->add(b_id), rt);
    net->link(a_id, b_id);

    const auto start = std::chrono::steady_clock::now();
    auto server = vz::spawn(rt.executor(), "serve", serve_one(a));
    auto dialer = vz::spawn(rt.executor(), "dial", dial(b, a_id));
    wait_for_catch_up(w, *b, a_id);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rt.run(a->transport()->close());
    rt.run(b->transport()->close());
    while (!server.is_finished() || !dialer.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  remove_db(b_path);
  return seconds;
}

void BM_CatchUp(benchmark::State& state) {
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
  double bytes = 0;
  for (const Bytes& b : written().file_ops) bytes += static_cast<double>(b.size());
  state.counters["envelope_mib"] = bytes / (1 << 20);
}
BENCHMARK(BM_CatchUp)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_written) std::filesystem::remove_all(written().dir);
  return 0;
}
