#pragma once
// What the catch-up benchmarks share: the baseline (`Meta::ingest_page` of the same envelopes, zarn
// log first, in pages of 256, into a freshly joined engine), an io_context run by four threads,
// and the wait until the reader stores every operation of the author's container log.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "authored_log.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/node_transport.hpp"

namespace vz_bench {

inline constexpr std::size_t kPage = 256;

inline double seconds_of_ingest_pages(const AuthoredLog& w, int run) {
  const auto path = w.dir / ("baseline-" + std::to_string(run) + ".db");
  double seconds = 0;
  {
    Meta m = joined_reader(w, path);
    std::size_t applied = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<Bytes>* log : {&w.zarn_ops, &w.file_ops}) {
      for (std::size_t at = 0; at < log->size(); at += kPage) {
        const std::size_t end = std::min<std::size_t>(log->size(), at + kPage);
        for (auto& result : m.ingest_page(std::span(*log).subspan(at, end - at))) {
          const vz_meta::IngestOutcome out = must(std::move(result), "ingest");
          applied += out.is<vz_meta::IngestOutcome::Applied>() ? 1 : 0;
        }
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (applied + 1 < w.zarn_ops.size() + w.file_ops.size()) vz::fatal("baseline: not every operation was applied");
  }
  remove_db(path);
  return seconds;
}

// An io_context run by four threads for the life of one measurement.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(aw), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// What device 2 needs to join device 1's zarn: the genesis and the zarn key sealed to it.
struct SecondDevice {
  Id16 container{};  // granted to it
  Id32 zarn_id{};
  Bytes genesis;
  std::uint32_t epoch = 0;
  Bytes sealed_key;

  // Device 2 joined over a fresh database at `path`, holding nothing else yet.
  Meta join(const std::filesystem::path& path) const {
    vz_meta::Identity id = identity_of(2);
    vz_crypto::Key key = must(Meta::open_sealed_zarn_key(zarn_id, id.kx_secret, epoch, sealed_key), "open zarn key");
    return must(Meta::join(open_db(path), vz_meta::Clock::system(), std::move(id), zarn_id, genesis, epoch,
                           std::move(key)),
                "join");
  }
};

// Device 1 founds a zarn over a fresh database at `path`, adds device 2 as a member and grants it
// a new container named `container`.
inline std::pair<Meta, SecondDevice> found_for_two(const std::filesystem::path& path, const std::string& container) {
  Meta m = must(Meta::create(open_db(path), vz_meta::Clock::system(), identity_of(1), "A", "linux"), "create");
  const vz_meta::Identity b = identity_of(2);
  const auto kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}};
  must(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{b.info("B", "linux", kind), vz_meta::Role::Member}}),
       "add B");
  SecondDevice second;
  second.container = must(m.create_container(container), "container").first;
  must(m.grant_as(nullptr, second.container, b.device_id), "grant B");
  second.zarn_id = m.zarn_id();
  second.genesis = m.zarn_ops().at(second.zarn_id).to_bytes();
  std::tie(second.epoch, second.sealed_key) = must(m.seal_zarn_key_for(b.kx_pk()), "seal zarn key");
  return {std::move(m), std::move(second)};
}

// Quick dialling, no free-space reserve, no volume scan and no maintenance tick: content reaches a
// node only through what a benchmark measures.
inline vz_sync::NodeConfig quiet_config() {
  vz_sync::NodeConfig config;
  config.reserve_bytes = 0;
  config.scan_volumes = false;
  config.dial_interval = std::chrono::milliseconds(50);
  config.maintenance_interval = std::chrono::hours(1);
  config.settle_delay = std::chrono::hours(1);
  return config;
}

// Starts device `device`'s node over `meta` on a QUIC endpoint bound as a session binds it.
inline std::shared_ptr<vz_sync::Node> start_node(Meta meta, const std::filesystem::path& data_dir, std::uint8_t device,
                                                 Runtime& rt, vz_sync::NodeConfig config = {}) {
  const vz::Secret<32> seed = identity_of(device).seed.clone();
  std::shared_ptr<vz_net::P2pTransport> transport =
      must(rt.run(vz_sync::bind_session_transport(rt.executor(), *meta.db(), seed, false)), "bind");
  return must(vz_sync::Node::start(vz_sync::Node::Parts{std::move(meta), data_dir, std::move(config),
                                                        std::move(transport),
                                                        vz::Secret<32>(std::array<std::uint8_t, 32>{9}),
                                                        rt.executor()}),
              "start node");
}

// Shuts the node down (its transport closes with it).
inline asio::awaitable<int> stop(std::shared_ptr<vz_sync::Node> node) {
  co_await node->shutdown();
  co_return 0;
}

// Blocks until `reader` stores every operation `author` wrote to the container log of `w`.
inline void wait_for_catch_up(const AuthoredLog& w, vz_sync::Node& reader, const Id32& author) {
  const std::uint64_t target = w.file_ops.size();
  const vz_meta::Bytes log = vz_meta::LogId::container(kContainer).to_bytes();
  for (;;) {
    const std::uint64_t have = reader.read([&](const Meta& m) { return m.db()->op_max_seq(log, author).value_or(0); });
    if (have >= target) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vz_bench
