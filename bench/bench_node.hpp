#pragma once
// A real node for the content benchmarks: a zarn founded in a folder of its own (meta.db, the
// primary store under it), the in-memory transport, no free-space reserve.
#include <asio/io_context.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_dir.hpp"
#include "vz_crypto/util.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"

namespace vz_bench {

template <class R>
auto must(R&& r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::forward<R>(r).value();
}

class BenchNode {
 public:
  explicit BenchNode(const std::filesystem::path& dir) : BenchNode(dir, false) {}

  // A node whose folder outlives the run: reopened when it already holds a zarn (the device's
  // secrets are fixed so that the same device opens it again), founded there otherwise. For
  // benchmarks whose set-up takes minutes.
  static std::unique_ptr<BenchNode> kept(const std::filesystem::path& dir) {
    return std::unique_ptr<BenchNode>(new BenchNode(dir, true));
  }
  // Whether the zarn was found in a kept folder rather than founded by this run.
  bool reopened() const { return reopened_; }
  ~BenchNode() {
    node_.reset();
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(dir_, ec);
  }

  vz_sync::Node& node() { return *node_; }
  const std::shared_ptr<vz_sync::Node>& shared() const { return node_; }
  // A new container with a key of its own.
  vz_meta::Id16 new_container() {
    return must(node_->write([](vz_meta::Meta& m) { return m.create_container("bench"); }), "create a container")
        .first;
  }

 private:
  BenchNode(const std::filesystem::path& dir, bool keep) : dir_(dir), keep_(keep) {
    if (!keep_) std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    reopened_ = keep_ && std::filesystem::exists(dir_ / "meta.db");
    auto db = must(vz_store::Db::open(dir_ / "meta.db", key, false), "open meta.db");
    std::array<std::uint8_t, 32> seed_bytes = vz_crypto::random<32>();
    std::array<std::uint8_t, 32> kx_bytes = vz_crypto::random<32>();
    if (keep_) {
      seed_bytes.fill(0x5e);
      kx_bytes.fill(0x4b);
    }
    auto identity = vz_meta::Identity::from_secrets(vz_crypto::SigningSeed(std::move(seed_bytes)),
                                                    vz_crypto::KxSecret(std::move(kx_bytes)));
    const vz_meta::Id32 id = identity.device_id;
    auto meta = reopened_ ? must(vz_meta::Meta::open(db, vz_meta::Clock::system(), std::move(identity)), "open the zarn")
                          : must(vz_meta::Meta::create(db, vz_meta::Clock::system(), std::move(identity), "bench",
                                                       "linux"),
                                 "found a zarn");
    vz_sync::NodeConfig config;
    config.reserve_bytes = 0;
    net_ = vz_net::MemNetwork::create();
    node_ = must(vz_sync::Node::build(vz_sync::Node::Parts{std::move(meta), dir_ / "data", std::move(config),
                                                           net_->add(id), vz::Secret<32>(vz_crypto::random<32>()),
                                                           ioc_.get_executor()}),
                 "build the node");
  }

  std::filesystem::path dir_;
  bool keep_ = false;
  bool reopened_ = false;
  asio::io_context ioc_;
  std::shared_ptr<vz_net::MemNetwork> net_;
  std::shared_ptr<vz_sync::Node> node_;
};

}  // namespace vz_bench
