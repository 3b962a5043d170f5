// The drive through a real kernel mount with 1 GiB, each figure beside its baselines from the
// same run (needs /dev/fuse and the right to mount: run as root):
//
// Read: a committed 1 GiB file read through the mount in 128 KiB reads, opened anew each run so
// the kernel drops its cached pages, beside the same reads through Vfs::read in process (a fresh
// Vfs each run) and a warm read of the same bytes from a plain local file. Targets: the mount
// >= 0.6x Vfs::read and >= 0.25x the warm local file.
//
// Write: 1 GiB written through the mount (open, 1 MiB writes, close, until the version is
// recorded) beside the same calls on the Vfs in process (open, 1 MiB writes, release). Target
// >= 0.5x. Each run writes into new containers, so no chunk is found stored already.
//
// Runs alternate which goes first; figures are medians of 3 runs. VZ_BENCH_ONLY=read or write
// runs one half.
#include <fcntl.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_node.hpp"
#include "gib_input.hpp"
#include "timing.hpp"
#include "vz/rt/task.hpp"
#include "vz_vfs/vfs.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace {

namespace fs = std::filesystem;
using vz_bench::median;
using vz_bench::must;
using vz_bench::seconds_of;

constexpr std::size_t kBytes = vz_bench::kGibInputBytes;
constexpr std::size_t kReadPiece = 128 * 1024;
constexpr std::size_t kWritePiece = 1 << 20;
constexpr int kRuns = 3;

const std::vector<std::uint8_t>& input() { return vz_bench::gib_input(); }

double mibps(double seconds) { return static_cast<double>(kBytes) / double(1 << 20) / seconds; }

// The runtime the mount's callbacks run their work on.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine to completion on a runtime of its own.
void run(asio::awaitable<void> body) {
  asio::io_context ioc;
  vz::spawn(ioc.get_executor(), "bench", std::move(body));
  ioc.run();
}

vz_store::chunker::ReadFn memory_reader(std::size_t bytes) {
  return [at = std::size_t{0}, bytes](std::span<std::uint8_t> out) mutable -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = std::min(out.size(), bytes - at);
    std::memcpy(out.data(), input().data() + at, n);
    at += n;
    return n;
  };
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

vz_meta::Id16 container_named(vz_sync::Node& node, const std::string& name) {
  return must(node.write([&](vz_meta::Meta& m) { return m.create_container(name); }), "create a container").first;
}

// A file `name` in container `c` holding the first `bytes` of the input.
vz_meta::Id16 put_file(vz_sync::Node& node, const vz_meta::Id16& c, const std::string& name, std::size_t bytes) {
  const auto w = must(node.write_content(c, memory_reader(bytes)), "write_content");
  const vz_meta::Id16 file = vz_crypto::random<16>();
  must(node.put_entry_with(c, file, file_entry(name, w), std::nullopt, std::nullopt), "put");
  return file;
}

// Reads the whole of `path` in pieces of `piece` bytes through a new descriptor.
void read_path(const fs::path& path, std::vector<std::uint8_t>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) std::abort();
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (total != kBytes) std::abort();
}

asio::awaitable<void> vfs_read_all(std::shared_ptr<vz_vfs::Vfs> vfs, std::uint64_t ino) {
  auto fh = must(co_await vfs->open(ino, false), "open");
  std::uint64_t total = 0;
  for (std::uint64_t at = 0; at < kBytes; at += kReadPiece) total += must(co_await vfs->read(fh, at, kReadPiece), "read").size();
  must(co_await vfs->release(fh), "release");
  if (total != kBytes) std::abort();
}

asio::awaitable<void> vfs_write_all(std::shared_ptr<vz_vfs::Vfs> vfs, std::uint64_t ino) {
  auto fh = must(co_await vfs->open(ino, true), "open");
  for (std::uint64_t at = 0; at < kBytes; at += kWritePiece) {
    must(co_await vfs->write(fh, at, std::span(input()).subspan(at, kWritePiece)), "write");
  }
  must(co_await vfs->release(fh), "release");
}

struct Figures {
  std::vector<double> mount_read, vfs_read, local_file, mount_write, vfs_write, mount_in_writes;
};
Figures figures;

struct Drive {
  vz_bench::BenchNode& bench;
  Runtime& rt;
  fs::path point;
};

void read_figures(Drive& d, const vz_meta::Id16& c, const vz_meta::Id16& file, const fs::path& dir) {
  const fs::path through_mount = d.point / "reads" / "big";
  const fs::path plain = dir / "plain";
  {
    const int fd = ::open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    for (std::size_t at = 0; at < kBytes;) {
      at += static_cast<std::size_t>(::pwrite(fd, input().data() + at, kBytes - at, static_cast<off_t>(at)));
    }
    ::close(fd);
  }
  std::vector<std::uint8_t> buffer(kReadPiece);
  read_path(plain, buffer);  // warms the page cache
  for (int run_no = 0; run_no < kRuns; ++run_no) {
    auto vfs = vz_vfs::Vfs::with_cache(d.bench.shared(), true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    const std::uint64_t ino = vfs->ino(vz_vfs::Key{vz_vfs::KeyNode{c, file}});
    auto mounted = [&] { read_path(through_mount, buffer); };
    auto in_process = [&] { run(vfs_read_all(vfs, ino)); };
    const auto [t_mount, t_vfs] = vz_bench::seconds_alternating(run_no, mounted, in_process);
    figures.mount_read.push_back(t_mount);
    figures.vfs_read.push_back(t_vfs);
    figures.local_file.push_back(seconds_of([&] { read_path(plain, buffer); }));
    std::printf("read run %d: mount %.0f MiB/s, Vfs::read %.0f MiB/s, warm local file %.0f MiB/s\n", run_no,
                mibps(t_mount), mibps(t_vfs), mibps(figures.local_file.back()));
  }
  fs::remove(plain);
}

void write_figures(Drive& d, const std::shared_ptr<vz_vfs::Vfs>& mounted_vfs,
                   const std::vector<vz_meta::Id16>& mount_containers, const std::vector<vz_meta::Id16>& vfs_containers) {
  vz_sync::Node& node = d.bench.node();
  for (int run_no = 0; run_no < kRuns; ++run_no) {
    const vz_meta::Id16 c_mount = mount_containers[static_cast<std::size_t>(run_no)];
    const vz_meta::Id16 c_vfs = vfs_containers[static_cast<std::size_t>(run_no)];
    const vz_meta::Id16 file = put_file(node, c_vfs, "written", 0);
    auto vfs = vz_vfs::Vfs::with_cache(d.bench.shared(), true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    const std::uint64_t ino = vfs->ino(vz_vfs::Key{vz_vfs::KeyNode{c_vfs, file}});
    const fs::path target = d.point / ("w" + std::to_string(run_no)) / "written";
    double in_writes = 0;
    auto mounted = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      const int fd = ::open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      if (fd < 0) std::abort();
      for (std::size_t at = 0; at < kBytes; at += kWritePiece) {
        if (::write(fd, input().data() + at, kWritePiece) != static_cast<ssize_t>(kWritePiece)) std::abort();
      }
      if (::close(fd) != 0) std::abort();
      in_writes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The release, and with it the commit, runs after close returned.
      const auto item = node.resolve_path(c_mount, "written");
      if (!item) std::abort();
      const vz_meta::Id16 f = item->file;
      for (;;) {
        auto e = mounted_vfs->entry_of(c_mount, f, std::nullopt);
        if (e && e->second.size == kBytes) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    auto in_process = [&] { run(vfs_write_all(vfs, ino)); };
    const auto [t_mount, t_vfs] = vz_bench::seconds_alternating(run_no, mounted, in_process);
    if (vfs->entry_of(c_vfs, file, std::nullopt)->second.size != kBytes) std::abort();
    figures.mount_write.push_back(t_mount);
    figures.mount_in_writes.push_back(in_writes);
    figures.vfs_write.push_back(t_vfs);
    std::printf("write run %d: mount %.0f MiB/s (writes %.1f s, commit after close %.1f s), Vfs in process %.0f MiB/s\n",
                run_no, mibps(t_mount), in_writes, t_mount - in_writes, mibps(t_vfs));
  }
}

}  // namespace

int main() {
  input();  // made before any measurement
  const fs::path dir = vz_bench::bench_dir("vz_mount_bench_");
  const char* only = std::getenv("VZ_BENCH_ONLY");
  const bool reads = only == nullptr || std::string(only) == "read";
  const bool writes = only == nullptr || std::string(only) == "write";
  {
    vz_bench::BenchNode bench(dir / "node");
    vz_sync::Node& node = bench.node();
    // Every container before the mount, so the drive lists them all from the start.
    vz_meta::Id16 c_read{}, file{};
    if (reads) {
      c_read = container_named(node, "reads");
      file = put_file(node, c_read, "big", kBytes);
    }
    std::vector<vz_meta::Id16> mount_containers, vfs_containers;
    for (int i = 0; writes && i < kRuns; ++i) {
      mount_containers.push_back(container_named(node, "w" + std::to_string(i)));
      vfs_containers.push_back(container_named(node, "v" + std::to_string(i)));
    }
    Runtime rt(std::max(2u, std::thread::hardware_concurrency()));
    auto vfs = vz_vfs::Vfs::with_cache(bench.shared(), true, false, vz_vfs::Vfs::kDefaultCacheBytes);
    Drive d{bench, rt, dir / "mnt"};
    auto m = vz_vfs_fuse::libfuse::mount(vfs, rt.executor(), d.point, vz_vfs_fuse::Backend::Auto);
    if (!m) {
      std::fprintf(stderr, "mount: %s\n", m.error().c_str());
      return 1;
    }
    if (reads) read_figures(d, c_read, file, dir);
    if (writes) write_figures(d, vfs, mount_containers, vfs_containers);
    m = vz::unexpected(std::string("done"));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("\n1 GiB, median of %d runs, MiB/s:\n", kRuns);
  if (reads) {
    const double mount = median(figures.mount_read), vfs = median(figures.vfs_read), local = median(figures.local_file);
    std::printf("  read through the mount, 128 KiB reads      %8.0f\n", mibps(mount));
    std::printf("  Vfs::read in process, 128 KiB reads        %8.0f\n", mibps(vfs));
    std::printf("  warm local file, 128 KiB reads             %8.0f\n", mibps(local));
    std::printf("mount / Vfs::read:     %6.2fx   (target >= 0.6x)\n", vfs / mount);
    std::printf("mount / local file:    %6.2fx   (target >= 0.25x)\n", local / mount);
  }
  if (writes) {
    const double mount = median(figures.mount_write), vfs = median(figures.vfs_write);
    std::printf("  write through the mount, 1 MiB, to version  %8.0f\n", mibps(mount));
    std::printf("  Vfs::write + release in process, 1 MiB     %8.0f\n", mibps(vfs));
    std::printf("mount / Vfs in process: %6.2fx   (target >= 0.5x)\n", vfs / mount);
  }
  return 0;
}
