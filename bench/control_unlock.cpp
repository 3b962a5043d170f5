// "unlock" of a daemon (the keystore opened, meta.db opened, the endpoint bound, the session
// started) beside the bare Argon2id stretch at the keystore's settings that dominates it.
//
// The daemon runs in this process on a runtime of two threads; a zarn is made once with "init".
// Each round times one "unlock" (the "lock" that follows is not timed) and one stretch of the same
// passphrase with the keystore's salt and settings; the two alternate in order, round by round.
// Reported: unlock_ms, baseline_ms and ratio = unlock time / stretch time (the target is <= 1.3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "vz_crypto/keystore.hpp"
#include "vz_daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

Json call(asio::io_context& ioc, const std::shared_ptr<vz_daemon::Daemon>& d, std::string method, Json params) {
  auto go = [](std::shared_ptr<vz_daemon::Daemon> d, std::string m, Json p) -> asio::awaitable<Json> {
    auto r = co_await d->handle(std::move(m), p);
    if (!r) std::abort();
    co_return std::move(*r);
  };
  return asio::co_spawn(ioc, go(d, std::move(method), std::move(params)), asio::use_future).get();
}

void BM_UnlockVsStretch(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vz_control_unlock_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto config = vz_daemon::DaemonConfig::for_data_dir(dir / "data");
  config.online = false;
  config.mount = false;
  auto daemon = vz_daemon::Daemon::create(config, ioc.get_executor());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  const std::string passphrase = "a passphrase of ordinary length";
  if (call(ioc, daemon, "init", {{"device_name", "bench"}, {"passphrase", passphrase}})["state"] != "unlocked")
    std::abort();
  (void)call(ioc, daemon, "lock", nullptr);
  const auto sealed = vz_crypto::KdfHeader{std::vector<std::uint8_t>(vz_crypto::kKdfSaltBytes, 7),
                                           config.keystore_argon2.m, config.keystore_argon2.t,
                                           config.keystore_argon2.p};

  Clock::duration in_unlock{}, in_stretch{};
  int rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (call(ioc, daemon, "unlock", {{"passphrase", passphrase}})["state"] != "unlocked") std::abort();
    in_unlock += Clock::now() - t0;
    (void)call(ioc, daemon, "lock", nullptr);
    t0 = Clock::now();
    auto key = vz_crypto::stretch(passphrase, sealed);
    in_stretch += Clock::now() - t0;
    if (!key) std::abort();
    benchmark::DoNotOptimize(key);
    ++rounds;
  }
  const double ms = 1e3 / rounds;
  const double unlock_ms = std::chrono::duration<double>(in_unlock).count() * ms;
  const double stretch_ms = std::chrono::duration<double>(in_stretch).count() * ms;
  state.counters["unlock_ms"] = unlock_ms;
  state.counters["baseline_ms"] = stretch_ms;
  state.counters["ratio"] = unlock_ms / stretch_ms;

  work.reset();
  daemon.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_UnlockVsStretch)->Iterations(10)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
