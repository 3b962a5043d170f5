// Reading a file that only a peer holds: node A has written a 256 MiB file; node B, started
// afresh with the logs only, reads it sequentially as the file view does (chunk_plain of each
// chunk with its version, then read_ahead of the next 8 references), over QUIC on loopback.
// Baseline in the same run: fetch_missing of the same chunks into another fresh B. Target: at
// least 0.5x the baseline's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "authored_log.hpp"
#include "catchup_common.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_sync/node.hpp"

namespace {

using namespace vz_bench;
using vz_meta::ChunkRef;

constexpr std::uint64_t kFileBytes = std::uint64_t{256} << 20;

// Pseudo-random bytes, so that the chunker cuts chunks of its usual sizes.
vz_store::chunker::ReadFn random_reader(std::uint64_t total) {
  return [total, at = std::uint64_t{0}, rng = std::mt19937_64(11)](std::span<std::uint8_t> out) mutable
         -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - at));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(out.data() + i, &r, std::min<std::size_t>(8, n - i));
    }
    at += n;
    return n;
  };
}

// A with the file written, and what a fresh B needs to join.
struct World {
  std::filesystem::path dir;
  Runtime rt;
  std::shared_ptr<vz_sync::Node> a;
  SecondDevice b_info;
  Id16 container{};
  Id32 version{};
  std::vector<ChunkRef> refs;
  int runs = 0;

  World() : dir(std::filesystem::temp_directory_path() / ("vz_bench_on_demand_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto [m, second] = found_for_two(dir / "a.db", "docs");
    b_info = std::move(second);
    container = b_info.container;
    a = start_node(std::move(m), dir / "a", 1, rt, quiet_config());
    auto w = must(a->write_content(container, random_reader(kFileBytes)), "write the file");
    refs = std::get<vz_meta::Content::Refs>(w.content.value).refs;
    vz_meta::Entry e;
    e.name = "big";
    e.size = w.size;
    e.mode = 0644;
    e.content_hash = w.hash;
    e.content = w.content;
    version = must(a->put_entry_with(container, Id16{1}, std::move(e), std::nullopt, std::nullopt), "put");
  }
  ~World() {
    rt.run(stop(a));
    a.reset();
    std::filesystem::remove_all(dir);
  }

  // A fresh B holding every operation of A and no content, connected to A; run `measure` on it
  // and return its time in seconds.
  template <class F>
  double with_fresh_b(F&& measure) {
    const std::string name = "b" + std::to_string(runs++);
    Meta m = b_info.join(dir / (name + ".db"));
    must(m.import_ops_from(*a->read([](const Meta& am) { return am.db(); })), "import ops");
    auto b = start_node(std::move(m), dir / name, 2, rt, quiet_config());
    for (const std::string& hint : a->transport()->address_hints()) b->transport()->add_address_hint(a->device_id(), hint);
    while (b->connected_peers().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto begin = std::chrono::steady_clock::now();
    measure(b);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!b->primary()->has_all(container, refs)) vz::fatal("not every chunk arrived");
    rt.run(stop(b));
    b.reset();
    std::filesystem::remove_all(dir / name);
    remove_db(dir / (name + ".db"));
    return seconds;
  }
};

asio::awaitable<int> read_sequentially(std::shared_ptr<vz_sync::Node> b, World* w) {
  for (std::size_t i = 0; i < w->refs.size(); ++i) {
    must(co_await b->chunk_plain(w->container, w->refs[i], w->version), "chunk_plain");
    const auto next = w->refs.begin() + static_cast<std::ptrdiff_t>(i + 1);
    const auto stop_at = w->refs.begin() + static_cast<std::ptrdiff_t>(std::min(w->refs.size(), i + 1 + 8));
    b->read_ahead(w->container, w->version, std::vector<ChunkRef>(next, stop_at));
  }
  co_return 0;
}

void BM_OnDemandRead(benchmark::State& state) {
  World w;
  std::vector<vz_sync::Missing> list;
  for (const ChunkRef& ref : w.refs) list.push_back(vz_sync::Missing{w.version, 1, list.size(), ref});
  double ours = 0, bare = 0;
  int round = 0;
  for (auto _ : state) {
    const auto on_demand = [&] {
      ours += w.with_fresh_b([&](const std::shared_ptr<vz_sync::Node>& b) { w.rt.run(read_sequentially(b, &w)); });
    };
    const auto baseline = [&] {
      bare += w.with_fresh_b([&](const std::shared_ptr<vz_sync::Node>& b) {
        w.rt.run(vz_sync::fetch_missing(b, b->primary(), w.container, list));
      });
    };
    // Alternating which goes first keeps warm caches from favouring one side.
    if (round++ % 2 == 0) {
      on_demand();
      baseline();
    } else {
      baseline();
      on_demand();
    }
    state.SetIterationTime(ours / round);
  }
  const double mib = static_cast<double>(kFileBytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["on_demand_mib_per_s"] = mib / ours;
  state.counters["fetch_missing_mib_per_s"] = mib / bare;
  state.counters["ratio_vs_baseline"] = bare / ours;
  state.counters["chunks"] = static_cast<double>(w.refs.size());
}
BENCHMARK(BM_OnDemandRead)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
