// An unthrottled scrub pass over 2 GiB of chunk files (256 KiB to 4 MiB each) in a real primary
// store, beside a plain loop that reads and BLAKE3-hashes the same files. The two alternate
// (three rounds each, after one warm-up read of every file) so that the machine's noise and the
// page cache treat them alike. Target: pass throughput >= 0.7 x the plain loop.
//
// VZ_BENCH_DIR chooses the folder to write in; VZ_SCRUB_BENCH_MIB the amount (default 2048).
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "bench_node.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/scrub.hpp"
#include "vz_sync/store_batch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vz_bench::must;

struct Stored {
  vz_meta::Id32 id{};
  std::filesystem::path path;
  std::size_t size = 0;
};

std::vector<Stored> fill_store(vz_sync::Node& node, const vz_meta::Id16& c, std::uint64_t total_bytes) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::size_t> size_of(256 << 10, 4 << 20);
  std::vector<Stored> out;
  std::uint64_t written = 0;
  std::vector<std::uint8_t> bytes;
  vz_sync::ChunkBatch batch(node.primary(), static_cast<std::int64_t>(node.now_ms()));
  while (written < total_bytes) {
    bytes.resize(size_of(rng));
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    const auto h = vz_crypto::blake3(bytes);
    vz_meta::Id32 id;
    std::copy(h.begin(), h.end(), id.begin());
    must(batch.put(c, id, bytes), "store a chunk");
    out.push_back(Stored{id, node.primary()->chunk_dir()->path(c, id), bytes.size()});
    written += bytes.size();
  }
  must(batch.commit(), "commit the chunks");
  return out;
}

// The baseline: every file read whole into one reused buffer and hashed, checked against its id.
std::uint64_t read_and_hash(const std::vector<Stored>& files) {
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buf(std::size_t{4} << 20 | 64);
  for (const Stored& f : files) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data() + got, buf.size() - got)) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    const auto h = vz_crypto::blake3(std::span<const std::uint8_t>(buf.data(), got));
    if (!std::equal(h.begin(), h.end(), f.id.begin())) std::exit(1);
    bytes += got;
  }
  return bytes;
}

std::uint64_t scrub_once(const std::shared_ptr<vz_sync::Node>& node) {
  asio::io_context ioc;
  std::optional<vz_sync::SyncResult<vz_sync::ScrubReport>> out;
  auto body = [](std::shared_ptr<vz_sync::Node> n,
                 std::optional<vz_sync::SyncResult<vz_sync::ScrubReport>>* out) -> asio::awaitable<void> {
    out->emplace(co_await vz_sync::scrub_store(n, n->primary(), true));
  };
  auto task = vz::spawn(ioc.get_executor(), "scrub bench", body(node, &out));
  ioc.run();
  if (!out || !out->has_value() || !(*out)->completed || !(*out)->damaged.empty()) {
    std::fprintf(stderr, "the pass failed\n");
    std::exit(1);
  }
  return (*out)->bytes;
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  const char* mib_env = std::getenv("VZ_SCRUB_BENCH_MIB");
  const std::uint64_t total = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 2048) << 20;
  vz_bench::BenchNode bench(vz_bench::bench_dir("vz_scrub_bench_"));
  const vz_meta::Id16 c = bench.new_container();
  const std::vector<Stored> files = fill_store(bench.node(), c, total);
  std::printf("%zu chunk files, %.0f MiB\n", files.size(), static_cast<double>(total) / (1 << 20));
  read_and_hash(files);  // warm-up: both sides then read from the page cache alike

  Clock::duration in_scrub{}, in_plain{};
  std::uint64_t scrub_bytes = 0, plain_bytes = 0;
  for (int round = 0; round < 6; ++round) {
    const auto t0 = Clock::now();
    if (round % 2 == 0) {
      scrub_bytes += scrub_once(bench.shared());
      in_scrub += Clock::now() - t0;
    } else {
      plain_bytes += read_and_hash(files);
      in_plain += Clock::now() - t0;
    }
  }
  const double scrub = mb_per_s(scrub_bytes, in_scrub), plain = mb_per_s(plain_bytes, in_plain);
  std::printf("scrub pass (unthrottled)  %8.1f MB/s\n", scrub);
  std::printf("plain read + BLAKE3 loop  %8.1f MB/s (baseline)\n", plain);
  std::printf("ratio %.2f (target >= 0.70)\n", scrub / plain);
  return 0;
}
