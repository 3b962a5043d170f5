// "recover" from a removable store holding 20,000 operations, from the request to the new device
// unlocked with the store attached, beside the bare import of the same store database into a fresh
// engine (`Meta::import_ops_from`, as the store's recovery identity), measured in the same run.
//
// A daemon in this process founds a zarn, makes a store with a recovery passphrase (the default
// Argon2id settings), pins a container on it, writes file operations into the container until the
// store holds 20,000 operations, and ejects it. Each round a fresh daemon (a new data folder)
// recovers from the store, and the baseline imports the store's database into a new database;
// which goes first alternates. Reported: recover_ms, baseline_ms and ratio = baseline / recover
// (the target is >= 0.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "authored_log.hpp"
#include "new_file_put.hpp"
#include "timing.hpp"
#include "vz_crypto/keystore.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/node.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using DaemonPtr = std::shared_ptr<vz_daemon::Daemon>;
using vz_bench::must;

constexpr std::size_t kStoreOps = 20'000;
constexpr const char* kRecoveryPassphrase = "a recovery passphrase";

asio::awaitable<Json> ask(DaemonPtr d, std::string method, Json params) {
  auto r = co_await d->handle(std::move(method), params);
  if (!r) vz::fatal(method + ": " + r.error().message);
  co_return std::move(*r);
}

Json call(asio::io_context& ioc, const DaemonPtr& d, std::string method, Json params) {
  return asio::co_spawn(ioc, ask(d, std::move(method), std::move(params)), asio::use_future).get();
}

std::shared_ptr<vz_sync::Node> node_of(asio::io_context& ioc, const DaemonPtr& d) {
  auto get = [](DaemonPtr d) -> asio::awaitable<std::shared_ptr<vz_sync::Node>> {
    auto n = co_await d->node();
    if (!n) vz::fatal("no session");
    co_return std::move(*n);
  };
  return asio::co_spawn(ioc, get(d), asio::use_future).get();
}

vz_daemon::DaemonConfig offline(const fs::path& data) {
  auto config = vz_daemon::DaemonConfig::for_data_dir(data);
  config.online = false;
  config.mount = false;
  config.node.scan_volumes = false;
  config.node.reserve_bytes = 0;
  return config;
}

// The number of operations a database holds.
std::uint64_t ops_in(const vz_store::Db& db) {
  std::uint64_t n = 0;
  for (const vz_store::LogHead& head : must(db.op_summary(), "op summary")) n += head.max_seq;
  return n;
}

// The store on `volume`, made by a founding daemon: one container pinned on it and written to until
// the store holds kStoreOps operations; ejected. The store folder.
fs::path make_store(asio::io_context& ioc, const fs::path& dir, const fs::path& volume) {
  auto a = vz_daemon::Daemon::create(offline(dir / "founder"), ioc.get_executor());
  (void)call(ioc, a, "init", {{"device_name", "laptop"}, {"passphrase", "founder passphrase"}});
  (void)call(ioc, a, "container.create", {{"name", "Docs"}});
  auto node = node_of(ioc, a);
  fs::create_directories(volume);
  const vz_meta::Id16 store = must(node->store_create(volume, "stick", std::nullopt, kRecoveryPassphrase), "store");
  (void)call(ioc, a, "container.set_store",
             {{"container", "Docs"}, {"store", "stick"}, {"patch", {{"mode", "pinned"}}}});
  node->key_maintenance();  // grants the container to the store's recovery identity
  const auto [container, zarn_id] = node->read([](const vz_meta::Meta& m) {
    return std::pair(m.state().live_containers().at(0)->id, m.zarn_id());
  });
  const std::uint64_t before = ops_in(*node->read([](const vz_meta::Meta& m) { return m.db(); }));
  node->write([&](vz_meta::Meta& m) {
    for (std::size_t i = 0; before + i < kStoreOps; ++i)
      (void)must(m.author_file(container, vz_bench::new_file_put(i)), "put");
  });
  must(node->store_eject(store), "eject");
  (void)call(ioc, a, "lock", nullptr);
  return vz_store::store_dir(volume, zarn_id);
}

// What the baseline needs of the store: its database, the zarn's first op and key, and the
// recovery identity (opened once, outside the timing).
struct StoreParts {
  std::shared_ptr<vz_store::Db> db;
  vz_meta::Id32 zarn_id{};
  vz_meta::Bytes genesis;
  std::uint32_t epoch = 0;
  vz_crypto::Key zarn_key;
  vz_meta::Identity recovery;
};

StoreParts store_parts(const fs::path& folder) {
  const vz_store::StoreHeader header = must(vz_store::read_header(folder), "store.json");
  const vz_store::RecoveryFile file = *must(vz_store::read_recovery(folder), "recovery.json");
  auto secrets = must(vz_crypto::RecoverySecrets::open(file.keystore, kRecoveryPassphrase), "recovery secrets");
  vz_meta::Identity recovery = vz_meta::Identity::from_recovery(secrets);
  vz_crypto::Key key = must(vz_meta::Meta::open_sealed_zarn_key(header.zarn_id, recovery.kx_secret, file.zarn_key_epoch,
                                                                file.sealed_zarn_key),
                            "zarn key");
  auto db = must(vz_store::open_db(folder, key.span(), false), "store.db");
  vz_meta::Bytes genesis;
  for (vz_meta::Bytes& row : must(db->ops_of_log(vz_meta::LogId::zarn().to_bytes()), "zarn log")) {
    auto env = vz_meta::OpEnvelope::from_bytes(row);
    if (env && env->id() == header.zarn_id) genesis = std::move(row);
  }
  return StoreParts{std::move(db), header.zarn_id, std::move(genesis), file.zarn_key_epoch, std::move(key),
                    std::move(recovery)};
}

void BM_RecoverVsImport(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vz_control_recover_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const fs::path volume = dir / "volume";
  const fs::path folder = make_store(ioc, dir, volume);
  StoreParts parts = store_parts(folder);
  state.counters["store_ops"] = static_cast<double>(ops_in(*parts.db));

  std::vector<double> recover_s, import_s;
  int round = 0;
  for (auto _ : state) {
    const fs::path data = dir / ("device-" + std::to_string(round));
    const fs::path baseline_db = dir / ("baseline-" + std::to_string(round) + ".db");
    vz_meta::Meta joined = must(vz_meta::Meta::join(vz_bench::open_db(baseline_db), vz_meta::Clock::system(),
                                                    parts.recovery.clone(), parts.zarn_id, parts.genesis, parts.epoch,
                                                    parts.zarn_key.clone()),
                                "join");
    auto b = vz_daemon::Daemon::create(offline(data), ioc.get_executor());
    auto recovering = [&] {
      const Json r = call(ioc, b, "recover",
                          {{"store_path", volume.string()},
                           {"recovery_passphrase", kRecoveryPassphrase},
                           {"device_name", "phoenix " + std::to_string(round)},
                           {"passphrase", "new passphrase"}});
      if (r["containers"] != Json::array({"Docs"})) vz::fatal("recover: " + r.dump());
    };
    auto importing = [&] {
      if (must(joined.import_ops_from(*parts.db), "import") + 100 < kStoreOps) vz::fatal("import: too few ops");
    };
    const auto [r, i] = vz_bench::seconds_alternating(round, recovering, importing);
    recover_s.push_back(r);
    import_s.push_back(i);
    // The recovered device locks (and lets go of the store) outside the timing.
    (void)call(ioc, b, "lock", nullptr);
    b.reset();
    vz_bench::remove_db(baseline_db);
    ++round;
  }
  const double recover_ms = vz_bench::median(recover_s) * 1e3;
  const double import_ms = vz_bench::median(import_s) * 1e3;
  state.counters["recover_ms"] = recover_ms;
  state.counters["baseline_ms"] = import_ms;
  state.counters["ratio"] = import_ms / recover_ms;

  parts.db.reset();
  work.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_RecoverVsImport)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
