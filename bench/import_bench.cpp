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
// puts, which run one at a time under the metadata lock.
//
// Run it through scripts/bench-import: it installs restic when missing and runs this program
// inside `unshare --net`, so neither side touches the network. Never in CI.
// VZ_BENCH_DIR chooses the folder (default: the system's temporary folder); VZ_BENCH_TREE names
// an existing tree to reuse (made there when missing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "mixed_tree.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/util.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

std::size_t import_threads() {
  const char* env = std::getenv("VZ_IMPORT_THREADS");
  const long n = env ? std::atol(env) : 16;
  return n > 0 ? static_cast<std::size_t>(n) : 16;
}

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

bool drop_page_cache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

using FileWork = std::function<void(const vz_bench::TreeFile&)>;

asio::awaitable<void> on_pool(asio::thread_pool* pool, const FileWork* work, const vz_bench::TreeFile* file) {
  auto call = [work, file] {
    (*work)(*file);
    return 0;
  };
  co_await vz::run_blocking(*pool, call);
}

// Runs `work` for every file of the tree on a pool of `threads`, each call through vz::run_blocking.
void for_each_file_in_pool(std::size_t threads, const FileWork& work) {
  asio::io_context ioc;
  asio::thread_pool pool(threads);
  const auto files = vz_bench::mixed_tree_files();
  for (const auto& file : files) {
    asio::co_spawn(ioc, on_pool(&pool, &work, &file), [](std::exception_ptr e) {
      if (e) std::abort();
    });
  }
  ioc.run();
  pool.join();
}

// A reader of an open file, as the file view reads: what the chunker asks for, from the disk.
vz_store::chunker::ReadFn file_reader(int fd) {
  return [fd](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return vz::unexpected(std::error_code(errno, std::generic_category()));
    }
  };
}

struct ImportSplit {
  std::atomic<std::uint64_t> content_ns{0};
  std::atomic<std::uint64_t> put_ns{0};
};

void import_file(vz_sync::Node& node, const vz_meta::Id16& container, const fs::path& tree,
                 const vz_bench::TreeFile& file, ImportSplit& split) {
  const int fd = ::open((tree / file.rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const auto t0 = Clock::now();
  auto written = vz_bench::must(node.write_content(container, file_reader(fd)), "write_content");
  ::close(fd);
  const auto t1 = Clock::now();
  std::string name = file.rel.string();
  std::replace(name.begin(), name.end(), '/', '-');
  vz_meta::Entry entry;
  entry.name = name;
  entry.kind.value = vz_meta::EntryKind::File{};
  entry.size = written.size;
  entry.mtime_ns = 1'700'000'000'000'000'000;
  entry.mode = 0644;
  entry.content_hash = written.hash;
  entry.content = std::move(written.content);
  vz_meta::FileOp::Put put{vz_crypto::random<16>(), {}, std::move(entry), true};
  vz_bench::must(node.write([&](vz_meta::Meta& m) { return m.author_file(container, vz_meta::FileOp{put}); }),
                 "authored put");
  split.content_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
  split.put_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - t1).count());
}

// Returns the run's wall time; the split is added to `split`.
double run_import(const fs::path& tree, const fs::path& work, ImportSplit& split) {
  vz_bench::BenchNode bench(work);
  const vz_meta::Id16 container = bench.new_container();
  drop_page_cache();
  const auto t0 = Clock::now();
  for_each_file_in_pool(import_threads(),
                        [&](const vz_bench::TreeFile& f) { import_file(bench.node(), container, tree, f, split); });
  return seconds_since(t0);
}

double run_read_only(const fs::path& tree) {
  drop_page_cache();
  const auto t0 = Clock::now();
  for_each_file_in_pool(import_threads(), [&](const vz_bench::TreeFile& f) {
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
  std::vector<std::string> env_text = {"RESTIC_REPOSITORY=" + repo.string(), "RESTIC_CACHE_DIR=" + cache.string(),
                                       "RESTIC_PASSWORD=vellozarn-bench"};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& t : env_text) env.push_back(t.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = {"restic"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "restic", nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    std::printf("import time per run, thread seconds: write_content %.1f s, puts (one at a time) %.2f s\n",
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
