// An `ls -l` pass over a folder of 10,000 files through the drive's view: Vfs::readdir of the
// folder, then Vfs::lookup of every listed name (the attributes ls asks for). Baseline in the same
// run: Node::list_dir of the folder and Node::lookup of the same names. Passes of the two
// alternate, which goes first swapping each round; the fastest pass of each counts.
// Target: ratio = baseline time / Vfs time >= 0.3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "bench_node.hpp"
#include "vz/rt/task.hpp"
#include "vz_vfs/vfs.hpp"

namespace {

using vz_meta::Id16;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 10'000;
constexpr int kRounds = 5;

// Empty files file-00000.txt ... in the container's top directory.
void fill(vz_sync::Node& node, const Id16& container) {
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%05zu.txt", i);
    vz_meta::Entry e;
    e.name = name;
    e.mtime_ns = static_cast<std::int64_t>(i) * 1000;
    e.mode = 0644;
    e.content_hash = vz_vfs::blake3_empty();
    Id16 file{};
    for (int b = 0; b < 8; ++b) file[b] = static_cast<std::uint8_t>(i >> (8 * b));
    file[15] = 0xF3;
    vz_bench::must(node.put_entry_with(container, file, std::move(e), std::nullopt, std::nullopt), "put");
  }
}

// One pass through the Vfs; the number of attributes answered.
asio::awaitable<std::size_t> vfs_pass(vz_vfs::Vfs& vfs, std::uint64_t dir) {
  auto listed = co_await vfs.readdir(dir);
  if (!listed) co_return 0;
  std::size_t n = 0;
  for (const vz_vfs::DirEntry& e : *listed) {
    auto a = co_await vfs.lookup(dir, e.name);
    if (a) ++n;
  }
  co_return n;
}

double timed_vfs_pass(const std::shared_ptr<vz_vfs::Vfs>& vfs, std::uint64_t dir) {
  asio::io_context ioc;
  std::size_t n = 0;
  const auto t0 = Clock::now();
  auto task = vz::spawn(ioc.get_executor(), "ls pass",
                        [](std::shared_ptr<vz_vfs::Vfs> v, std::uint64_t d, std::size_t* out) -> asio::awaitable<void> {
                          *out = co_await vfs_pass(*v, d);
                        }(vfs, dir, &n));
  ioc.run();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (n != kFiles) {
    std::fprintf(stderr, "vfs pass answered %zu of %zu\n", n, kFiles);
    std::exit(1);
  }
  return s;
}

double timed_node_pass(vz_sync::Node& node, const Id16& container) {
  const auto t0 = Clock::now();
  std::size_t n = 0;
  for (const vz_meta::DirItem& item : node.list_dir(container, std::nullopt)) {
    if (node.lookup(container, std::nullopt, item.name)) ++n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (n != kFiles) {
    std::fprintf(stderr, "node pass answered %zu of %zu\n", n, kFiles);
    std::exit(1);
  }
  return s;
}

void BM_LsPassVfsVsNode(benchmark::State& state) {
  vz_bench::BenchNode bench(vz_bench::bench_dir("vz_bench_vfs_ls_"));
  const Id16 container = bench.new_container();
  fill(bench.node(), container);
  auto node = bench.node().shared_from_this();
  auto vfs = vz_vfs::Vfs::with_cache(node, true, false, vz_vfs::Vfs::kDefaultCacheBytes);
  const std::uint64_t dir = vfs->ino(vz_vfs::Key{vz_vfs::KeyContainer{container}});

  for (auto _ : state) {
    double best_vfs = 1e30, best_node = 1e30;
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 0) {
        best_vfs = std::min(best_vfs, timed_vfs_pass(vfs, dir));
        best_node = std::min(best_node, timed_node_pass(*node, container));
      } else {
        best_node = std::min(best_node, timed_node_pass(*node, container));
        best_vfs = std::min(best_vfs, timed_vfs_pass(vfs, dir));
      }
    }
    state.SetIterationTime(best_vfs);
    state.counters["vfs_ms"] = best_vfs * 1e3;
    state.counters["baseline_ms"] = best_node * 1e3;
    state.counters["ratio"] = best_node / best_vfs;
    std::printf("ls -l of %zu entries: Vfs %.1f ms, baseline Node::list_dir + Node::lookup %.1f ms, ratio %.2f "
                "(target >= 0.3)\n",
                kFiles, best_vfs * 1e3, best_node * 1e3, best_node / best_vfs);
  }
  vfs.reset();
  node.reset();
}
BENCHMARK(BM_LsPassVfsVsNode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
