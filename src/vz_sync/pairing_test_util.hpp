#pragma once
// Pairing between real nodes: each device has its own meta.db and its own QUIC endpoint on
// loopback, and every pairing stream that reaches an inviting node is served by serve_join in a
// task of its own, as the node's connection tasks will serve them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vz/hex.hpp"
#include "vz/rt/task.hpp"
#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/messages.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_net/quic_test_util.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/pairing.hpp"

namespace vz_sync::testing {

using vz_meta::meta_test::TestDevice;
using vz_net::testing::Loop;
using TransportPtr = std::shared_ptr<vz_net::P2pTransport>;

inline constexpr auto kEventWait = std::chrono::seconds(10);  // never runs out in a passing test

// Answers that approve or refuse and choose nothing else.
inline ApprovalAnswer approve() {
  ApprovalAnswer a;
  a.approve = true;
  return a;
}
inline ApprovalAnswer refuse() { return ApprovalAnswer(); }

class PairingTest : public vz_meta::meta_test::EngineFixture {
 protected:
  void TearDown() override {
    std::vector<vz::TaskHandle<void>> tasks;
    {
      std::lock_guard g(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.abort();
    loop_.run(finish(std::move(tasks), transports_));
    nodes_.clear();
    EngineFixture::TearDown();
  }

  // An endpoint on loopback for `d`'s device key.
  TransportPtr bind(const TestDevice& d) {
    auto make = [](asio::any_io_executor ex, vz::Secret<32> seed) -> asio::awaitable<TransportPtr> {
      auto t = co_await vz_net::P2pTransport::bind(ex, seed, false);
      EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
      co_return t ? *t : nullptr;
    };
    TransportPtr t = loop_.run(make(loop_.executor(), d.identity.seed.clone()));
    if (!t) vz::fatal("test transport");
    transports_.push_back(t);
    return t;
  }

  // The node of `d` over `meta` (a zarn `d` founded when absent), with its own endpoint; its
  // pairing streams are served with `first_frame_limit`.
  std::shared_ptr<Node> make_node(const TestDevice& d, NodeConfig config = {},
                                  std::unique_ptr<vz_meta::Meta> meta = nullptr,
                                  std::chrono::steady_clock::duration first_frame_limit = kJoinFirstFrameLimit) {
    const std::string name = vz::to_hex(d.id()).substr(0, 8);
    if (!meta) meta = found(d, name + ".db");
    config.scan_volumes = false;
    auto built = Node::build(Node::Parts{std::move(*meta), dir_ / name, std::move(config), bind(d),
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), loop_.executor()});
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      vz::fatal("test node");
    }
    std::shared_ptr<Node> node = *built;
    nodes_.push_back(node);
    keep(vz::spawn(loop_.executor(), "test pairing accept", accept_pairs(this, node, first_frame_limit)));
    return node;
  }

  // The ticket of a new invite on `node`, read back from its text as a user would paste it.
  vz_net::Ticket invite(Node& node) {
    auto made = node.create_invite();
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      vz::fatal("test invite");
    }
    auto back = vz_net::Ticket::decode(made->ticket.encode());
    if (!back) vz::fatal("test ticket");
    return std::move(back).value();
  }

  // Runs request_join for `d` over `transport` (a new endpoint of d's own by default).
  asio::awaitable<SyncResult<JoinOutcome>> join(const TestDevice& d, const vz_net::Ticket& ticket,
                                                TransportPtr transport = nullptr,
                                                std::chrono::steady_clock::duration wait = std::chrono::seconds(30)) {
    if (!transport) transport = bind(d);
    std::string name = d.info.name;
    std::string platform = "linux";
    co_return co_await request_join(transport, ticket, d.identity, std::move(name), std::move(platform), wait);
  }

  // The same as a task, for joins that wait while the test answers.
  vz::TaskHandle<SyncResult<JoinOutcome>> start_join(const TestDevice& d, vz_net::Ticket ticket,
                                                     TransportPtr transport = nullptr,
                                                     std::chrono::steady_clock::duration wait = std::chrono::seconds(30)) {
    if (!transport) transport = bind(d);
    auto body = [](PairingTest* self, const TestDevice* d, vz_net::Ticket ticket, TransportPtr t,
                   std::chrono::steady_clock::duration wait) -> asio::awaitable<SyncResult<JoinOutcome>> {
      co_return co_await self->join(*d, ticket, t, wait);
    };
    return vz::spawn(loop_.executor(), "test join", body(this, &d, std::move(ticket), std::move(transport), wait));
  }

  // The next event of kind K, skipping others; fails the test after kEventWait.
  template <class K>
  static asio::awaitable<std::optional<K>> next_event(vz::BroadcastReceiver<Event>& rx) {
    for (;;) {
      auto got = co_await vz::with_timeout(kEventWait, rx.recv());
      if (!got || !got->has_value()) {
        ADD_FAILURE() << "no event";
        co_return std::nullopt;
      }
      if (const K* k = (**got).template get_if<K>()) co_return *k;
    }
  }

  // The reason of a denied join; the test fails on anything else.
  static std::string denial(const SyncResult<JoinOutcome>& r) {
    if (r) return "<joined>";
    if (r.error().kind() != SyncError::Kind::JoinDenied) return "<" + r.error().debug() + ">";
    return r.error().text();
  }

  bool invite_open(Node& node) {
    return node.pairing().with([](PairingState& p) { return p.invite.has_value(); });
  }

  void keep(vz::TaskHandle<void> t) {
    std::lock_guard g(tasks_mu_);
    tasks_.push_back(std::move(t));
  }

  // Every serve_join task started so far has ended, or does within kEventWait.
  bool servers_done() {
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < until) {
      if (servers_done_now()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  Loop loop_;

 private:
  bool servers_done_now() {
    std::lock_guard g(tasks_mu_);
    for (const auto& t : tasks_) {
      if (t.name() == "test serve join" && !t.is_finished()) return false;
    }
    return true;
  }

  static asio::awaitable<void> accept_pairs(PairingTest* self, std::shared_ptr<Node> node,
                                            std::chrono::steady_clock::duration limit) {
    for (;;) {
      std::optional<vz_net::Incoming> in = co_await node->transport()->accept();
      if (!in) co_return;
      if (in->proto != vz_net::Proto::Pair) continue;
      self->keep(vz::spawn(self->loop_.executor(), "test serve join",
                           serve_join(node, in->remote, std::move(in->stream), limit)));
    }
  }

  static asio::awaitable<int> finish(std::vector<vz::TaskHandle<void>> tasks, std::vector<TransportPtr> transports) {
    for (auto& t : transports) co_await t->close();
    for (auto& t : tasks) vz::ignore_error(co_await t.join(), "aborted at the end of the test");
    co_return 0;
  }

  std::mutex tasks_mu_;
  std::vector<vz::TaskHandle<void>> tasks_;
  std::vector<TransportPtr> transports_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace vz_sync::testing
