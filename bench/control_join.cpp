// "join" by an invite ticket, from the request to the new device unlocked, beside the bare parts
// that dominate it, measured in the same run: one Argon2id stretch at the keystore's settings and
// one QUIC connection set-up on loopback.
//
// Two daemons run in this process on a runtime of two threads, offline on 127.0.0.1. A founds a
// zarn once; each round A invites, a fresh B (a new data folder) joins with the ticket, and a
// client on A approves as soon as "approvals.list" shows the join. Reported: join_ms,
// baseline_ms (stretch + set-up) and ratio = join time / baseline (the target is <= 2).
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
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "vz_crypto/keystore.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_net/p2p_transport.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using DaemonPtr = std::shared_ptr<vz_daemon::Daemon>;

asio::awaitable<Json> ask(DaemonPtr d, std::string method, Json params) {
  auto r = co_await d->handle(std::move(method), params);
  if (!r) std::abort();
  co_return std::move(*r);
}

Json call(asio::io_context& ioc, const DaemonPtr& d, std::string method, Json params) {
  return asio::co_spawn(ioc, ask(d, std::move(method), std::move(params)), asio::use_future).get();
}

// A's user: approves the first join that shows in "approvals.list".
asio::awaitable<void> approve_first_join(DaemonPtr a) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Json waiting = co_await ask(a, "approvals.list", nullptr);
    for (const Json& w : waiting) {
      if (w["kind"] != "join") continue;
      Json answer = {{"id", w["id"]}, {"approve", true}};
      const Json answered = co_await ask(a, "approvals.answer", std::move(answer));
      if (!answered.value("answered", false)) std::abort();
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

vz_daemon::DaemonConfig offline(const fs::path& data) {
  auto config = vz_daemon::DaemonConfig::for_data_dir(data);
  config.online = false;
  config.mount = false;
  return config;
}

vz::Secret<32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return vz::Secret<32>(std::move(a));
}

// One QUIC connection between two fresh transports on loopback, set-up time only.
asio::awaitable<Clock::duration> quic_setup() {
  auto ex = co_await asio::this_coro::executor;
  auto a = co_await vz_net::P2pTransport::bind(ex, seed(1), false);
  auto b = co_await vz_net::P2pTransport::bind(ex, seed(2), false);
  if (!a || !b) std::abort();
  (*a)->add_address_hint((*b)->device_id(), (*b)->address_hints().at(0));
  const auto t0 = Clock::now();
  if (!co_await (*a)->connection((*b)->device_id(), vz_net::Proto::Pair)) std::abort();
  const auto took = Clock::now() - t0;
  co_await (*a)->close();
  co_await (*b)->close();
  co_return took;
}

void BM_JoinVsParts(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vz_control_join_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  const auto a_config = offline(dir / "a");
  auto a = vz_daemon::Daemon::create(a_config, ioc.get_executor());
  if (call(ioc, a, "init", {{"device_name", "laptop"}, {"passphrase", "a passphrase"}})["state"] != "unlocked")
    std::abort();

  const std::string passphrase = "a passphrase of ordinary length";
  Clock::duration in_join{}, in_parts{};
  int rounds = 0;
  for (auto _ : state) {
    const auto b_config = offline(dir / ("b" + std::to_string(rounds)));
    auto b = vz_daemon::Daemon::create(b_config, ioc.get_executor());
    const std::string ticket = call(ioc, a, "invite.create", nullptr)["ticket"];
    auto approved = asio::co_spawn(ioc, approve_first_join(a), asio::use_future);
    auto t0 = Clock::now();
    const Json joined =
        call(ioc, b, "join", {{"ticket", ticket}, {"device_name", "phone"}, {"passphrase", passphrase}});
    in_join += Clock::now() - t0;
    approved.get();
    if (!joined.contains("zarn_id") || call(ioc, b, "status", nullptr)["state"] != "unlocked") std::abort();
    (void)call(ioc, b, "lock", nullptr);
    b.reset();

    const auto sealed = vz_crypto::KdfHeader{std::vector<std::uint8_t>(vz_crypto::kKdfSaltBytes, 7),
                                             b_config.keystore_argon2.m, b_config.keystore_argon2.t,
                                             b_config.keystore_argon2.p};
    t0 = Clock::now();
    auto key = vz_crypto::stretch(passphrase, sealed);
    in_parts += Clock::now() - t0;
    if (!key) std::abort();
    benchmark::DoNotOptimize(key);
    in_parts += asio::co_spawn(ioc, quic_setup(), asio::use_future).get();
    ++rounds;
  }
  const double per_round_ms = 1e3 / rounds;
  const double join_ms = std::chrono::duration<double>(in_join).count() * per_round_ms;
  const double parts_ms = std::chrono::duration<double>(in_parts).count() * per_round_ms;
  state.counters["join_ms"] = join_ms;
  state.counters["baseline_ms"] = parts_ms;
  state.counters["ratio"] = join_ms / parts_ms;

  (void)call(ioc, a, "lock", nullptr);
  work.reset();
  a.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_JoinVsParts)->Iterations(5)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
