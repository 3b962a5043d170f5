// ChunkDir::write of 1 MiB chunks beside a bare loop doing the same durable steps by hand:
// write a temporary file, flush it, rename it over the target, flush the folder.
//
// Both run in the same benchmark, alternating chunk by chunk (and which goes first), so that the
// shared machine's noise falls on both alike. Reported per chunk: chunkdir_ms, baseline_ms, and
// ratio = baseline time / ChunkDir time (1.0 = as fast as the bare loop; the target is >= 0.9).
// VZ_BENCH_DIR chooses the folder to write in (default: the system's temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vz/platform/flush.hpp"
#include "vz_store/chunkdir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 1 << 20;
constexpr int kDistinctChunks = 32;  // chunks cycle, so after the first round every write replaces

fs::path bench_dir() {
  const char* env = std::getenv("VZ_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  return base / ("vz_chunk_dir_bench_" + std::to_string(::getpid()));
}

void bare_write(const fs::path& dir, int n, const std::vector<std::uint8_t>& bytes) {
  const fs::path target = dir / ("chunk" + std::to_string(n));
  const fs::path tmp = dir / ".tmp-bench";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<std::size_t>(w);
  }
  if (vz::full_flush(fd)) std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
  if (vz::flush_dir(dir)) std::abort();
}

void BM_ChunkDirWriteVsBareLoop(benchmark::State& state) {
  const fs::path root = bench_dir();
  fs::remove_all(root);
  fs::create_directories(root / "bare");
  vz_store::ChunkDir dir(root / "store");
  const vz_store::Id16 container{};
  std::vector<std::uint8_t> bytes(kChunkBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  auto chunk_id = [](int n) {
    vz_store::Id32 id{};
    id[0] = static_cast<std::uint8_t>(n * 8);  // spread over fan-out folders
    id[1] = static_cast<std::uint8_t>(n);
    return id;
  };
  // First round outside the measurement: every folder and target exists afterwards.
  for (int n = 0; n < kDistinctChunks; ++n) {
    if (dir.write(container, chunk_id(n), bytes)) std::abort();
    bare_write(root / "bare", n, bytes);
  }

  Clock::duration in_chunkdir{}, in_bare{};
  int n = 0;
  for (auto _ : state) {
    const int k = n % kDistinctChunks;
    auto measure_chunkdir = [&] {
      auto t0 = Clock::now();
      if (dir.write(container, chunk_id(k), bytes)) std::abort();
      in_chunkdir += Clock::now() - t0;
    };
    auto measure_bare = [&] {
      auto t0 = Clock::now();
      bare_write(root / "bare", k, bytes);
      in_bare += Clock::now() - t0;
    };
    if (n % 2 == 0) {
      measure_chunkdir();
      measure_bare();
    } else {
      measure_bare();
      measure_chunkdir();
    }
    ++n;
  }
  const double ms = 1e3 / static_cast<double>(n);
  const double chunkdir_ms = std::chrono::duration<double>(in_chunkdir).count() * ms;
  const double bare_ms = std::chrono::duration<double>(in_bare).count() * ms;
  state.counters["chunkdir_ms"] = chunkdir_ms;
  state.counters["baseline_ms"] = bare_ms;
  state.counters["ratio"] = bare_ms / chunkdir_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * static_cast<std::int64_t>(kChunkBytes) * 2);
  fs::remove_all(root);
}
BENCHMARK(BM_ChunkDirWriteVsBareLoop)->Iterations(300)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
