// 10,000 pipelined "status" requests on one control connection of a locked daemon, beside the same
// lines echoed back by a bare Unix-socket server that does nothing else.
//
// The daemon (its control server and methods, on a runtime of four threads) and the echo server
// both run in this process on sockets in a temporary folder; one client connection each writes
// all lines from one thread while another reads every reply line. The two alternate, round by
// round. Reported per round: daemon_ms, baseline_ms and ratio = baseline time / daemon time
// (1.0 = as fast as the echo; the target is >= 0.3).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "control_client.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10'000;

// Writes `lines` from one thread and reads `count` line feeds on this one; the time taken.
Clock::duration exchange(int fd, const std::string& lines, int count) {
  const auto t0 = Clock::now();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < lines.size()) {
      ssize_t n = ::send(fd, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  int seen = 0;
  while (seen < count) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    for (ssize_t i = 0; i < n; ++i) seen += buf[static_cast<std::size_t>(i)] == '\n';
  }
  const auto took = Clock::now() - t0;
  writer.join();
  return took;
}

// Accepts one client at a time and sends back whatever it reads.
void echo_server(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(c, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) break;
        done += w;
      }
    }
    ::close(c);
  }
}

int listen_at(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
  return fd;
}

void BM_PipelinedStatusVsEcho(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vz_control_status_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto config = vz_daemon::DaemonConfig::for_data_dir(dir / "data");
  config.socket_path = (dir / "daemon.sock").string();
  auto daemon = vz_daemon::Daemon::create(config, ioc.get_executor());
  auto served = vz::spawn(ioc.get_executor(), "daemon", vz_daemon::Daemon::run(daemon));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const int echo_listener = listen_at(dir / "echo.sock");
  std::thread echo(echo_server, echo_listener);

  std::string lines;
  for (int i = 1; i <= kRequests; ++i)
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"status"})" "\n";

  const int daemon_fd = vz_bench::connect_to(dir / "daemon.sock");
  const int echo_fd = vz_bench::connect_to(dir / "echo.sock");
  Clock::duration in_daemon{}, in_echo{};
  int rounds = 0;
  for (auto _ : state) {
    if (rounds % 2 == 0) {
      in_daemon += exchange(daemon_fd, lines, kRequests);
      in_echo += exchange(echo_fd, lines, kRequests);
    } else {
      in_echo += exchange(echo_fd, lines, kRequests);
      in_daemon += exchange(daemon_fd, lines, kRequests);
    }
    ++rounds;
  }
  const double ms = 1e3 / rounds;
  const double daemon_ms = std::chrono::duration<double>(in_daemon).count() * ms;
  const double echo_ms = std::chrono::duration<double>(in_echo).count() * ms;
  state.counters["daemon_ms"] = daemon_ms;
  state.counters["baseline_ms"] = echo_ms;
  state.counters["ratio"] = echo_ms / daemon_ms;

  ::close(daemon_fd);
  ::close(echo_fd);
  ::shutdown(echo_listener, SHUT_RDWR);
  ::close(echo_listener);
  echo.join();
  daemon->stop();
  work.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_PipelinedStatusVsEcho)->Iterations(20)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
