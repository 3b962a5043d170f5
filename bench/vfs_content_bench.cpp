// The drive's content path with 1 GiB, each figure beside its baselines from the same run:
//
// Read: a committed 1 GiB file read through Vfs::read in 128 KiB reads (a fresh Vfs each run, so
// every chunk is decrypted once), beside the node's own chunk reads over the same chunks in one
// loop (read and decrypt: the limit of any reader) and the same plaintext read from a warm local
// file in 128 KiB reads. Target: Vfs::read >= 0.8x the chunk loop.
//
// Write: 1 GiB written through Vfs::write in 128 KiB writes into an empty file and released (the
// staging journal, then the commit: chunking, sealing and storing the whole file), beside
// Node::write_content of the same bytes alone. Target >= 0.7x. Each run writes into a new
// container, so no chunk is found stored already.
//
// Runs alternate which goes first; figures are medians of 3 runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <asio/io_context.hpp>

#include "bench_node.hpp"
#include "gib_input.hpp"
#include "timing.hpp"
#include "vz/rt/task.hpp"
#include "vz_vfs/vfs.hpp"

namespace {

namespace fs = std::filesystem;
using vz_bench::median;
using vz_bench::seconds_of;
using vz_bench::must;

constexpr std::size_t kBytes = vz_bench::kGibInputBytes;
constexpr std::size_t kPiece = 128 * 1024;
constexpr int kRuns = 3;

const std::vector<std::uint8_t>& input() { return vz_bench::gib_input(); }

vz_store::chunker::ReadFn memory_reader() {
  return [at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = std::min(out.size(), input().size() - at);
    std::memcpy(out.data(), input().data() + at, n);
    at += n;
    return n;
  };
}

vz_store::chunker::ReadFn memory_reader_of_nothing() {
  return [](std::span<std::uint8_t>) -> vz::Result<std::size_t, std::error_code> { return std::size_t{0}; };
}

double mibps(double seconds) { return static_cast<double>(kBytes) / double(1 << 20) / seconds; }

// Runs a coroutine to completion on a runtime of its own.
void run(asio::awaitable<void> body) {
  asio::io_context ioc;
  vz::spawn(ioc.get_executor(), "bench", std::move(body));
  ioc.run();
}

vz_meta::Entry file_entry(const std::string& name, const vz_sync::WrittenContent& w) {
  vz_meta::Entry e;
  e.name = name;
  e.size = w.size;
  e.mode = 0644;
  e.content_hash = w.hash;
  e.content = w.content;
  return e;
}

vz_meta::Id16 new_file_id() { return vz_crypto::random<16>(); }

asio::awaitable<void> read_all(std::shared_ptr<vz_vfs::Vfs> vfs, std::uint64_t ino) {
  auto fh = must(co_await vfs->open(ino, false), "open");
  std::uint64_t total = 0;
  for (std::uint64_t at = 0; at < kBytes; at += kPiece) {
    auto got = must(co_await vfs->read(fh, at, kPiece), "read");
    total += got.size();
  }
  must(co_await vfs->release(fh), "release");
  if (total != kBytes) std::abort();
}

// Seconds spent in the writes, the rest of a write run being the release.
double in_writes = 0;

asio::awaitable<void> write_all(std::shared_ptr<vz_vfs::Vfs> vfs, std::uint64_t ino) {
  const auto t0 = std::chrono::steady_clock::now();
  auto fh = must(co_await vfs->open(ino, true), "open");
  for (std::uint64_t at = 0; at < kBytes; at += kPiece) {
    must(co_await vfs->write(fh, at, std::span(input()).subspan(at, kPiece)), "write");
  }
  in_writes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  must(co_await vfs->release(fh), "release");
}

struct Figures {
  std::vector<double> vfs_read, chunk_loop, local_file, vfs_write, write_content;
};
Figures figures;

void read_figures(vz_bench::BenchNode& bench, const fs::path& dir) {
  vz_sync::Node& node = bench.node();
  const vz_meta::Id16 c = bench.new_container();
  const auto w = must(node.write_content(c, memory_reader()), "write_content");
  const vz_meta::Id16 file = new_file_id();
  must(node.put_entry_with(c, file, file_entry("big", w), std::nullopt, std::nullopt), "put");
  const auto refs = std::get<vz_meta::Content::Refs>(w.content.value).refs;

  // The same plaintext in a local file, read once to warm the page cache.
  const fs::path plain = dir / "plain";
  {
    const int fd = ::open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    for (std::size_t at = 0; at < kBytes;) at += static_cast<std::size_t>(::pwrite(fd, input().data() + at, kBytes - at, static_cast<off_t>(at)));
    ::close(fd);
  }
  std::vector<std::uint8_t> buffer(kPiece);
  auto read_file = [&] {
    const int fd = ::open(plain.c_str(), O_RDONLY);
    for (std::size_t at = 0; at < kBytes; at += kPiece) {
      if (::pread(fd, buffer.data(), kPiece, static_cast<off_t>(at)) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    ::close(fd);
  };
  read_file();
  auto chunk_loop = [&] {
    std::uint64_t total = 0;
    for (const auto& r : refs) total += must(node.local_chunk_plain(c, r), "chunk")->size();
    if (total != kBytes) std::abort();
  };
  for (int run_no = 0; run_no < kRuns; ++run_no) {
    auto vfs = vz_vfs::Vfs::with_cache(bench.shared(), true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    const std::uint64_t ino = vfs->ino(vz_vfs::Key{vz_vfs::KeyNode{c, file}});
    auto through_vfs = [&] { run(read_all(vfs, ino)); };
    const auto [t_vfs, t_loop] = vz_bench::seconds_alternating(run_no, through_vfs, chunk_loop);
    figures.vfs_read.push_back(t_vfs);
    figures.chunk_loop.push_back(t_loop);
    figures.local_file.push_back(seconds_of(read_file));
    std::printf("read run %d: Vfs::read %.0f MiB/s, chunk loop %.0f MiB/s, local file %.0f MiB/s\n", run_no,
                mibps(t_vfs), mibps(t_loop), mibps(figures.local_file.back()));
  }
  fs::remove(plain);
}

void write_figures(vz_bench::BenchNode& bench) {
  vz_sync::Node& node = bench.node();
  for (int run_no = 0; run_no < kRuns; ++run_no) {
    const vz_meta::Id16 c_vfs = bench.new_container();
    const vz_meta::Id16 c_plain = bench.new_container();
    const auto empty = must(node.write_content(c_vfs, memory_reader_of_nothing()), "empty");
    const vz_meta::Id16 file = new_file_id();
    must(node.put_entry_with(c_vfs, file, file_entry("written", empty), std::nullopt, std::nullopt), "put");
    auto vfs = vz_vfs::Vfs::with_cache(bench.shared(), true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    const std::uint64_t ino = vfs->ino(vz_vfs::Key{vz_vfs::KeyNode{c_vfs, file}});
    auto through_vfs = [&] { run(write_all(vfs, ino)); };
    auto alone = [&] { must(node.write_content(c_plain, memory_reader()), "write_content"); };
    const auto [t_vfs, t_alone] = vz_bench::seconds_alternating(run_no, through_vfs, alone);
    if (vfs->entry_of(c_vfs, file, std::nullopt)->second.size != kBytes) std::abort();
    figures.vfs_write.push_back(t_vfs);
    figures.write_content.push_back(t_alone);
    std::printf("write run %d: Vfs::write + release %.0f MiB/s (writes %.1f s, release %.1f s), write_content "
                "alone %.0f MiB/s\n",
                run_no, mibps(t_vfs), in_writes, t_vfs - in_writes, mibps(t_alone));
  }
}

}  // namespace

int main() {
  input();  // made before any measurement
  const fs::path dir = vz_bench::bench_dir("vz_vfs_content_bench_");
  {
    // VZ_BENCH_ONLY=read or write runs one half.
    const char* only = std::getenv("VZ_BENCH_ONLY");
    vz_bench::BenchNode bench(dir / "node");
    if (only == nullptr || std::string(only) == "read") read_figures(bench, dir);
    if (only == nullptr || std::string(only) == "write") write_figures(bench);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  if (figures.vfs_read.empty() && figures.vfs_write.empty()) return 0;
  std::printf("\n1 GiB, median of %d runs, MiB/s:\n", kRuns);
  if (!figures.vfs_read.empty()) {
    std::printf("  Vfs::read, 128 KiB reads                  %8.0f\n", mibps(median(figures.vfs_read)));
    std::printf("  chunk loop (read + decrypt each chunk)    %8.0f\n", mibps(median(figures.chunk_loop)));
    std::printf("  warm local file, 128 KiB reads            %8.0f\n", mibps(median(figures.local_file)));
    std::printf("Vfs::read / chunk loop:   %6.2fx   (target >= 0.8x)\n",
                median(figures.chunk_loop) / median(figures.vfs_read));
    std::printf("Vfs::read / local file:   %6.2fx\n", median(figures.local_file) / median(figures.vfs_read));
  }
  if (!figures.vfs_write.empty()) {
    std::printf("  Vfs::write (128 KiB) + release            %8.0f\n", mibps(median(figures.vfs_write)));
    std::printf("  Node::write_content alone                 %8.0f\n", mibps(median(figures.write_content)));
    std::printf("Vfs::write / write_content: %6.2fx   (target >= 0.7x)\n",
                median(figures.write_content) / median(figures.vfs_write));
  }
  return 0;
}
