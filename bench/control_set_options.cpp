// 10,000 "container.set_options" renames sent one after another on one control connection (each
// request waits for its reply), beside authoring the same UpdateContainer operations through
// Node::write in process on a node of another data directory.
//
// The daemon (its control server and methods, on a runtime of four threads) runs in this process
// on a socket in a temporary folder; its zarn is made once with "init" and holds one container.
// The baseline node holds one container too. Both logs grow by the same number of operations per
// round, and the two alternate in order, round by round. Reported: daemon_ms, baseline_ms and
// ratio = baseline time / daemon time (1.0 = as fast as authoring in process; the target is >= 0.5).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "bench_node.hpp"
#include "control_client.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kRenames = 10'000;

std::string rename_line(int id, const std::string& container, int round) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"container.set_options","params":{"id":")" +
         container + R"(","patch":{"name":"name )" + std::to_string(round) + "." + std::to_string(id) + R"("}}})";
}

Clock::duration through_socket(vz_bench::Line& c, const std::string& container, int round) {
  const auto t0 = Clock::now();
  for (int i = 1; i <= kRenames; ++i) {
    if (!c.request(rename_line(i, container, round)).contains("result")) std::abort();
  }
  return Clock::now() - t0;
}

Clock::duration in_process(vz_sync::Node& node, const vz_meta::Id16& container, int round) {
  const auto t0 = Clock::now();
  for (int i = 1; i <= kRenames; ++i) {
    vz_meta::ZarnOp::UpdateContainer op;
    op.id = container;
    op.name = "name " + std::to_string(round) + "." + std::to_string(i);
    vz_bench::must(node.write([&](vz_meta::Meta& m) { return m.author_zarn(vz_meta::ZarnOp{op}); }), "author");
  }
  return Clock::now() - t0;
}

void BM_SetOptionsVsNodeWrite(benchmark::State& state) {
  const fs::path dir = vz_bench::bench_dir("vz_control_set_options_bench_");
  fs::remove_all(dir);
  fs::create_directories(dir);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto config = vz_daemon::DaemonConfig::for_data_dir(dir / "data");
  config.socket_path = (dir / "daemon.sock").string();
  config.online = false;
  config.mount = false;
  auto daemon = vz_daemon::Daemon::create(config, ioc.get_executor());
  auto served = vz::spawn(ioc.get_executor(), "daemon", vz_daemon::Daemon::run(daemon));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const int fd = vz_bench::connect_to(dir / "daemon.sock");
  vz_bench::Line client(fd);
  if (!client.request(R"({"jsonrpc":"2.0","id":1,"method":"init","params":{"device_name":"bench","passphrase":"pw"}})")
           .contains("result"))
    std::abort();
  const Json made = client.request(R"({"jsonrpc":"2.0","id":2,"method":"container.create","params":{"name":"c"}})");
  const std::string container = made.at("result").at("container");

  auto baseline = std::make_unique<vz_bench::BenchNode>(dir / "baseline");
  const vz_meta::Id16 baseline_container = baseline->new_container();

  Clock::duration in_daemon{}, in_node{};
  int rounds = 0;
  for (auto _ : state) {
    if (rounds % 2 == 0) {
      in_daemon += through_socket(client, container, rounds);
      in_node += in_process(baseline->node(), baseline_container, rounds);
    } else {
      in_node += in_process(baseline->node(), baseline_container, rounds);
      in_daemon += through_socket(client, container, rounds);
    }
    ++rounds;
  }
  const double ms = 1e3 / rounds;
  const double daemon_ms = std::chrono::duration<double>(in_daemon).count() * ms;
  const double node_ms = std::chrono::duration<double>(in_node).count() * ms;
  state.counters["daemon_ms"] = daemon_ms;
  state.counters["baseline_ms"] = node_ms;
  state.counters["ratio"] = node_ms / daemon_ms;

  ::close(fd);
  baseline.reset();
  daemon->stop();
  work.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_SetOptionsVsNodeWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
