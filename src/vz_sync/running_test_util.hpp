#pragma once
// Started nodes for tests: each device has its own meta.db and data folder and its own QUIC
// endpoint on loopback, bound as a session binds it; nodes run their own accept loop, peer
// manager and maintenance loop, and are shut down at the end of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_net/quic_test_util.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/node_transport.hpp"

namespace vz_sync::testing {

using vz_meta::meta_test::TestDevice;
using vz_net::testing::Loop;
using TransportPtr = std::shared_ptr<vz_net::P2pTransport>;

// Settings that make peers find each other and maintenance run within a test's patience.
inline NodeConfig quick_config() {
  NodeConfig c;
  c.scan_volumes = false;
  c.dial_interval = std::chrono::milliseconds(50);
  c.max_backoff = std::chrono::milliseconds(400);
  c.maintenance_interval = std::chrono::hours(1);
  c.settle_delay = std::chrono::milliseconds(20);
  return c;
}

// Waits (polling) until `done()` holds; false after `limit`.
template <class F>
bool eventually(F&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class RunningTest : public vz_meta::meta_test::EngineFixture {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) loop_.run(stop(n));
    nodes_.clear();
    for (auto& t : transports_) loop_.run(close(t));
    transports_.clear();
    EngineFixture::TearDown();
  }

  static std::string name_of(const TestDevice& d) { return vz::to_hex(d.id()).substr(0, 8); }
  std::filesystem::path data_dir(const TestDevice& d) { return dir_ / name_of(d); }

  // `d`'s meta.db opened again, as a later session opens it.
  std::unique_ptr<vz_meta::Meta> reopen(const TestDevice& d) {
    return std::make_unique<vz_meta::Meta>(
        vz_meta::meta_test::take(vz_meta::Meta::open(open_db(name_of(d) + ".db"), clock_.clock(), d.identity.clone())));
  }

  // A transport for `d` bound as a session binds it over `db`.
  TransportPtr bind(const TestDevice& d, const vz_store::Db& db) {
    auto make = [](asio::any_io_executor ex, const vz_store::Db* db, vz::Secret<32> seed) -> asio::awaitable<TransportPtr> {
      auto t = co_await bind_session_transport(ex, *db, seed, false);
      EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
      co_return t ? *t : nullptr;
    };
    TransportPtr t = loop_.run(make(loop_.executor(), &db, d.identity.seed.clone()));
    if (!t) vz::fatal("test transport");
    return t;
  }

  // A bare endpoint for `d` (a peer without a node).
  TransportPtr bare(const TestDevice& d) {
    auto make = [](asio::any_io_executor ex, vz::Secret<32> seed) -> asio::awaitable<TransportPtr> {
      auto t = co_await vz_net::P2pTransport::bind(ex, seed, false);
      co_return t ? *t : nullptr;
    };
    TransportPtr t = loop_.run(make(loop_.executor(), d.identity.seed.clone()));
    if (!t) vz::fatal("test transport");
    transports_.push_back(t);
    return t;
  }

  // Starts `d`'s node over `meta` (a zarn `d` founds when absent) on a new transport.
  std::shared_ptr<Node> start(const TestDevice& d, std::unique_ptr<vz_meta::Meta> meta = nullptr,
                              NodeConfig config = quick_config()) {
    if (!meta) meta = found(d, name_of(d) + ".db");
    TransportPtr t = bind(d, *meta->db());
    auto started = Node::start(Node::Parts{std::move(*meta), data_dir(d), std::move(config), t,
                                           vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      vz::fatal("test node");
    }
    nodes_.push_back(*started);
    return *started;
  }

  // `alpha` founds a zarn with a container "docs" and adds `beta` as a member holding a grant on
  // it; both nodes are started, not yet told where the other is.
  struct StartedPair {
    std::shared_ptr<Node> a;
    std::shared_ptr<Node> b;
    Id16 container{};
  };
  StartedPair start_pair(const TestDevice& alpha, const TestDevice& beta, const NodeConfig& config) {
    StartedPair pair;
    pair.a = start(alpha, nullptr, config);
    std::unique_ptr<vz_meta::Meta> beta_meta;
    auto made = pair.a->write([&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      beta_meta = add(m, beta, vz_meta::Role::Member, name_of(beta) + ".db");
      VZ_TRY_ASSIGN(auto created, m.create_container("docs"));
      pair.container = created.first;
      VZ_TRY(m.grant_as(nullptr, pair.container, beta.id()));
      return {};
    });
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      vz::fatal("test zarn");
    }
    pair.b = start(beta, std::move(beta_meta), config);
    return pair;
  }

  // Shuts `node` down and forgets it.
  void shut(const std::shared_ptr<Node>& node) {
    loop_.run(stop(node));
    std::erase(nodes_, node);
  }

  // Tells `from`'s transport where `to` is.
  static void introduce(Node& from, Node& to) {
    for (const std::string& hint : to.transport()->address_hints()) {
      from.transport()->add_address_hint(to.device_id(), hint);
    }
  }
  static void introduce(vz_net::Transport& from, Node& to) {
    for (const std::string& hint : to.transport()->address_hints()) from.add_address_hint(to.device_id(), hint);
  }

  Loop loop_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<TransportPtr> transports_;

 private:
  static asio::awaitable<int> stop(std::shared_ptr<Node> node) {
    co_await node->shutdown();
    co_return 0;
  }
  static asio::awaitable<int> close(TransportPtr t) {
    co_await t->close();
    co_return 0;
  }
};

}  // namespace vz_sync::testing
