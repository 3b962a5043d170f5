// Import of the 1 GiB mixed tree (mixed_tree.hpp) beside `restic backup` of the same tree.
//
// Import: every file read from disk through Node::write_content and recorded with one authored
// put, the files in parallel on a blocking pool (vz::run_blocking; VZ_IMPORT_THREADS threads,
// default 16). Baseline: `restic init` (not measured), then `restic backup` of the tree, with the
// repository and restic's cache in new folders beside the tree (the same file system). A third
// figure, "read only", reads every file of the tree with the import's parallelism: the disk's
// share of the time. The three take turns (the order rotating from run to run); the page cache is
// dropped before each (needs root); the median of 3 runs counts.
//
// Where the import's time goes (thread seconds summed over the pool, from the same runs):
// write_content (reading, cutting, sealing, writing and flushing chunk files) and the authored
// puts (Node::author_file: the puts waiting at one moment are authored together, in one
// transaction under the metadata lock; the waiting counts).
//
// Run it through scripts/bench-import: it installs restic when missing and runs this program
// inside `unshare --net`, so neither side touches the network. Never in CI.
// VZ_BENCH_DIR chooses the folder (default: the system's temporary folder); VZ_BENCH_TREE names
// an existing tree to reuse (made there when missing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "mixed_tree.hpp"
#include "process.hpp"
#include "tree_import.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vz_bench::drop_page_cache;
using vz_bench::ImportSplit;
using vz_bench::import_threads;

constexpr int kRuns = 3;

fs::path tree_dir() {
  const char* env = std::getenv("VZ_BENCH_TREE");
  return env ? fs::path(env) : vz_bench::bench_dir("vz_mixed_tree_");
}

std::uint64_t tree_bytes = 0;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mbps(double seconds) { return seconds > 0 ? static_cast<double>(tree_bytes) / 1e6 / seconds : 0; }

// Returns the run's wall time; the split is added to `split`.
double run_import(const fs::path& tree, const fs::path& work, ImportSplit& split) {
  vz_bench::BenchNode bench(work);
  const vz_meta::Id16 container = bench.new_container();
  drop_page_cache();
  const auto t0 = Clock::now();
  vz_bench::import_tree(bench.node(), container, tree, vz_bench::mixed_tree_files(), split);
  return seconds_since(t0);
}

double run_read_only(const fs::path& tree) {
  drop_page_cache();
  const auto t0 = Clock::now();
  vz_bench::for_each_file_in_pool(import_threads(), vz_bench::mixed_tree_files(), [&](const vz_bench::TreeFile& f) {
    const int fd = ::open((tree / f.rel).c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(4 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  return seconds_since(t0);
}

// Runs restic with `args`; its exit status (-1 when it cannot be started).
int restic(const std::vector<std::string>& args, const fs::path& repo, const fs::path& cache) {
  std::vector<std::string> argv = {"restic"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vz_bench::run_program(argv, {{"RESTIC_REPOSITORY=" + repo.string(), "RESTIC_CACHE_DIR=" + cache.string(),
                                       "RESTIC_PASSWORD=vellozarn-bench"}});
}

// The wall time of `restic backup`, or a negative number when restic is missing or fails.
double run_restic(const fs::path& tree, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path repo = work / "repo", cache = work / "cache";
  if (restic({"init", "-q"}, repo, cache) != 0) return -1;
  drop_page_cache();
  const auto t0 = Clock::now();
  const int rc = restic({"backup", "-q", tree.string()}, repo, cache);
  const double seconds = seconds_since(t0);
  fs::remove_all(work);
  return rc == 0 ? seconds : -1;
}

struct Figures {
  std::vector<double> import, restic, read_only;
  ImportSplit split;
};
Figures figures;

void BM_ImportVsRestic(benchmark::State& state) {
  const fs::path tree = tree_dir();
  const fs::path work = vz_bench::bench_dir("vz_import_bench_");
  for (auto _ : state) {
    const int turn = static_cast<int>(figures.import.size()) % 3;
    double t_import = 0, t_restic = 0, t_read = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: t_import = run_import(tree, work / "node", figures.split); break;
        case 1: t_restic = run_restic(tree, work / "restic"); break;
        default: t_read = run_read_only(tree); break;
      }
    }
    figures.import.push_back(t_import);
    if (t_restic > 0) figures.restic.push_back(t_restic);
    figures.read_only.push_back(t_read);
    state.SetIterationTime(t_import);
    state.counters["import_MBps"] = mbps(t_import);
    state.counters["restic_MBps"] = t_restic > 0 ? mbps(t_restic) : 0;
    state.counters["read_only_MBps"] = mbps(t_read);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}
BENCHMARK(BM_ImportVsRestic)->Iterations(1)->Repetitions(kRuns)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path tree = tree_dir();
  if (!vz_bench::make_mixed_tree(tree, &tree_bytes)) {
    std::fprintf(stderr, "cannot write the mixed tree under %s\n", tree.c_str());
    return 1;
  }
  if (!drop_page_cache()) std::printf("note: the page cache cannot be dropped (not root): runs are not cold\n");
  benchmark::RunSpecifiedBenchmarks();
  const double runs = static_cast<double>(figures.import.size());
  if (runs > 0) {
    std::printf("\n1 GiB mixed tree (8 x 64 MiB, 384 x 1 MiB, 4,096 x 32 KiB), median of %zu runs, MB/s:\n",
                figures.import.size());
    std::printf("  import (write_content + one put per file, %zu threads) %8.0f\n", import_threads(),
                mbps(median(figures.import)));
    if (figures.restic.empty()) {
      std::printf("  restic backup                                           (restic missing or failed)\n");
    } else {
      std::printf("  restic backup                                         %8.0f\n", mbps(median(figures.restic)));
    }
    std::printf("  read only (the same files, same threads)              %8.0f\n", mbps(median(figures.read_only)));
    std::printf("import time per run, thread seconds: write_content %.1f s, puts (waits included) %.2f s\n",
                static_cast<double>(figures.split.content_ns.load()) / 1e9 / runs,
                static_cast<double>(figures.split.put_ns.load()) / 1e9 / runs);
    if (!figures.restic.empty()) {
      std::printf("import / restic:                                       %6.2fx   (target >= 1.5x)\n",
                  median(figures.restic) / median(figures.import));
    }
  }
  if (std::getenv("VZ_BENCH_TREE") == nullptr) {
    std::error_code ec;
    fs::remove_all(tree, ec);
  }
  benchmark::Shutdown();
  return 0;
}
