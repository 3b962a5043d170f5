// "files.import" and "files.export" of a 1 GiB local file through the control socket, each beside
// its baselines from the same run:
//
// Import: the file copied into a new container (the staging journal, then the commit at the
// release: chunking, sealing and storing), beside Node::write_content of the same file's bytes,
// read 1 MiB at a time, in a new container of a node of another data directory (the content step
// alone). Target: import >= 0.6x write_content.
//
// Export: the imported file copied out to a new local file and flushed (reads through the view:
// decryption on its pool, 1 MiB per read), beside a 1 MiB-buffer copy of the local source file to
// a new local file, flushed (the disk's and the page cache's share). Target: export >= 0.4x copy.
//
// The daemon (control server and methods on a runtime of as many threads as the real one) runs in
// this process on a socket in the bench folder. The source stays in the page cache throughout.
// Runs alternate which goes first; figures are medians of 3 runs. VZ_BENCH_DIR chooses the folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "bench_node.hpp"
#include "control_client.hpp"
#include "gib_input.hpp"
#include "timing.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using vz_bench::median;
using vz_bench::must;
using vz_bench::seconds_of;

constexpr std::size_t kBytes = vz_bench::kGibInputBytes;
constexpr std::size_t kPiece = 1 << 20;
constexpr int kRuns = 3;

double mibps(double seconds) { return static_cast<double>(kBytes) / double(1 << 20) / seconds; }

void write_source(const fs::path& path) {
  const auto& bytes = vz_bench::gib_input();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (::write(fd, bytes.data() + at, kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
  }
  ::close(fd);
}

// The local file copied to `to` with one 1 MiB buffer, then flushed.
void copy_local(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) std::abort();
    if (n == 0) break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
  }
  if (::fsync(out) != 0) std::abort();
  ::close(in);
  ::close(out);
}

// The node's content step over the same file, read 1 MiB at a time.
void write_content(vz_bench::BenchNode& node, const fs::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto reader = [fd](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
    const ssize_t n = ::read(fd, out.data(), std::min(out.size(), kPiece));
    if (n < 0) return vz::unexpected(std::error_code(errno, std::generic_category()));
    return static_cast<std::size_t>(n);
  };
  const auto w = must(node.node().write_content(node.new_container(), reader), "write_content");
  if (w.size != kBytes) std::abort();
  ::close(fd);
}

std::string request(int id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// One daemon in this process, unlocked, and a client on its socket.
class BenchDaemon {
 public:
  explicit BenchDaemon(const fs::path& dir) {
    auto config = vz_daemon::DaemonConfig::for_data_dir(dir / "data");
    config.socket_path = (dir / "daemon.sock").string();
    config.online = false;
    config.mount = false;
    daemon_ = vz_daemon::Daemon::create(config, ioc_.get_executor());
    served_ = vz::spawn(ioc_.get_executor(), "daemon", vz_daemon::Daemon::run(daemon_));
    for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] { ioc_.run(); });
    fd_ = vz_bench::connect_to(dir / "daemon.sock");
    client_ = std::make_unique<vz_bench::Line>(fd_);
    call("init", {{"device_name", "bench"}, {"passphrase", "pw"}});
  }
  ~BenchDaemon() {
    client_.reset();
    ::close(fd_);
    daemon_->stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The method's result; aborts on a failure.
  Json call(const std::string& method, const Json& params) {
    Json reply = client_->request(request(++id_, method, params));
    if (!reply.contains("result")) {
      std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.dump().c_str());
      std::abort();
    }
    return reply["result"];
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<vz_daemon::Daemon> daemon_;
  vz::TaskHandle<vz::Result<void, vz_daemon::ServeError>> served_;
  std::vector<std::thread> threads_;
  int fd_ = -1;
  std::unique_ptr<vz_bench::Line> client_;
  int id_ = 0;
};

void BM_FilesImportExport(benchmark::State& state) {
  const fs::path dir = vz_bench::bench_dir("vz_files_bench_");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";
  write_source(source);
  auto daemon = std::make_unique<BenchDaemon>(dir);
  auto baseline = std::make_unique<vz_bench::BenchNode>(dir / "baseline");

  std::vector<double> import_s, content_s, export_s, copy_s;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const std::string container = "c" + std::to_string(run);
      daemon->call("container.create", {{"name", container}});
      const fs::path exported = dir / "exported.bin";
      const fs::path copied = dir / "copied.bin";
      auto import = [&] {
        daemon->call("files.import", {{"container", container}, {"path", "big.bin"}, {"source", source}});
      };
      auto content = [&] { write_content(*baseline, source); };
      auto export_ = [&] {
        daemon->call("files.export", {{"container", container}, {"path", "big.bin"}, {"dest", exported}});
      };
      auto copy = [&] { copy_local(source, copied); };
      if (run % 2 == 0) {
        import_s.push_back(seconds_of(import));
        content_s.push_back(seconds_of(content));
        export_s.push_back(seconds_of(export_));
        copy_s.push_back(seconds_of(copy));
      } else {
        content_s.push_back(seconds_of(content));
        import_s.push_back(seconds_of(import));
        copy_s.push_back(seconds_of(copy));
        export_s.push_back(seconds_of(export_));
      }
      std::printf("run %d: import %.0f MiB/s, write_content %.0f MiB/s; export %.0f MiB/s, 1 MiB copy %.0f MiB/s\n",
                  run, mibps(import_s.back()), mibps(content_s.back()), mibps(export_s.back()), mibps(copy_s.back()));
      if (fs::file_size(exported) != kBytes) std::abort();
      fs::remove(exported);
      fs::remove(copied);
    }
  }
  const double imp = median(import_s), con = median(content_s), exp = median(export_s), cop = median(copy_s);
  state.counters["import_MiBps"] = mibps(imp);
  state.counters["write_content_MiBps"] = mibps(con);
  state.counters["import_ratio"] = con / imp;
  state.counters["export_MiBps"] = mibps(exp);
  state.counters["copy_MiBps"] = mibps(cop);
  state.counters["export_ratio"] = cop / exp;
  std::printf("import %.0f MiB/s beside write_content %.0f MiB/s: %.2fx (target >= 0.6x)\n", mibps(imp), mibps(con),
              con / imp);
  std::printf("export %.0f MiB/s beside a 1 MiB-buffer copy %.0f MiB/s: %.2fx (target >= 0.4x)\n", mibps(exp),
              mibps(cop), cop / exp);

  baseline.reset();
  daemon.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_FilesImportExport)->Iterations(1)->Unit(benchmark::kSecond)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
