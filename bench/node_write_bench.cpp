// 10,000 file puts authored through Node::write on a container whose log already holds 100,000
// operations, with 3 connected peers (in-memory sessions): every write also announces the heads to
// each peer (one Meta::summary per peer under the metadata lock) and prunes sessions. Baseline in
// the same run: the same puts authored directly on a Meta over a copy of the same database.
// The two alternate in blocks of 100 puts. Target: ratio = baseline time / node time >= 0.5.
// VZ_BENCH_OPS sets the size of the existing log (default 100,000; at least 10,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hpke.hpp"
#include "alternating.hpp"
#include "new_file_put.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"

namespace {

namespace fs = std::filesystem;
using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::Meta;

const std::size_t kExistingOps = [] {
  const char* env = std::getenv("VZ_BENCH_OPS");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 10'000) : 100'000;
}();
constexpr std::size_t kPuts = 10'000;
constexpr std::size_t kBlock = 100;
constexpr int kPeers = 3;

template <class T, class E>
T must(vz::Result<T, E> r, const char* what) {
  if (!r) vz::fatal(what);
  return std::move(r).value();
}

std::shared_ptr<vz_store::Db> open_db(const fs::path& path) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  return must(vz_store::Db::open(path, key, false), "open db");
}

vz_meta::Identity identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> x{};
  s.fill(n);
  x.fill(static_cast<std::uint8_t>(n ^ 0x5A));
  return vz_meta::Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
}

// A founded zarn with one container granted to three peers and kExistingOps puts in its log.
struct Prepared {
  fs::path dir;
  Id16 container{};
  std::vector<Id32> peers;
};

Prepared prepare() {
  Prepared p;
  p.dir = fs::temp_directory_path() / ("vz_bench_node_write_" + std::to_string(::getpid()));
  fs::remove_all(p.dir);
  Meta m = must(Meta::create(open_db(p.dir / "seed.db"), vz_meta::Clock::system(), identity_of(1), "me", "linux"),
                "create");
  p.container = must(m.create_container("docs"), "container").first;
  const auto kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}};
  for (int i = 0; i < kPeers; ++i) {
    const vz_meta::Identity peer = identity_of(static_cast<std::uint8_t>(10 + i));
    must(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{peer.info("peer", "linux", kind),
                                                                  vz_meta::Role::Member}}),
         "add device");
    must(m.grant_as(nullptr, p.container, peer.device_id), "grant");
    p.peers.push_back(peer.device_id);
  }
  for (std::size_t i = 0; i < kExistingOps; ++i)
    must(m.author_file(p.container, vz_bench::new_file_put(kPuts + i)), "existing put");
  return p;
}

// Copies the prepared database (with its write-ahead log) under another name.
fs::path copy_db(const Prepared& p, const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = p.dir / ("seed.db" + std::string(suffix));
    if (fs::exists(from)) fs::copy_file(from, p.dir / (name + suffix), fs::copy_options::overwrite_existing);
  }
  return p.dir / name;
}

void BM_NodeWriteVsDirectMeta(benchmark::State& state) {
  Prepared p = prepare();
  Meta direct = must(Meta::open(open_db(copy_db(p, "direct.db")), vz_meta::Clock::system(), identity_of(1)), "open");
  Meta for_node = must(Meta::open(open_db(copy_db(p, "node.db")), vz_meta::Clock::system(), identity_of(1)), "open");
  asio::io_context ioc;
  auto net = vz_net::MemNetwork::create();
  auto node = must(vz_sync::Node::build(vz_sync::Node::Parts{std::move(for_node), p.dir / "data", {},
                                                             net->add(identity_of(1).device_id),
                                                             vz::Secret<32>(), ioc.get_executor()}),
                   "build node");
  std::vector<vz::UnboundedReceiver<vz_net::SyncMsg>> queues;
  for (const Id32& peer : p.peers) {
    auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
    node->peer_book().register_session(peer, std::move(tx), true, 0, 0);
    queues.push_back(std::move(rx));
  }

  for (auto _ : state) {
    vz_bench::time_alternating(
        state, "node", kPuts, kBlock,
        [&](std::size_t i) {
          must(node->write([&](Meta& m) { return m.author_file(p.container, vz_bench::new_file_put(i)); }), "node put");
        },
        [&](std::size_t i) { must(direct.author_file(p.container, vz_bench::new_file_put(i)), "direct put"); });
  }
  node.reset();
  fs::remove_all(p.dir);
}
BENCHMARK(BM_NodeWriteVsDirectMeta)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
