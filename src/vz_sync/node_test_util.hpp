#pragma once
// Nodes for tests: a real metadata engine over a real meta.db founded by this device, the
// in-memory transport, and sync sessions registered by hand (a channel and a generation).
#include <asio/io_context.hpp>

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "vz/rt/rt_test_util.hpp"
#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync::testing {

using vz_meta::meta_test::TestDevice;

// Receives, without waiting for more, what is already queued on `rx`; a broadcast receiver stops
// at a lag or the end. Never waits: the senders may run on other threads, and a wait left behind
// on a short-lived context would be resumed by them after that context is gone.
template <class T, class Receiver>
std::vector<T> drain(Receiver& rx) {
  std::vector<T> out;
  while (auto got = rx.try_recv()) {
    if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, T>) {
      out.push_back(std::move(*got));
    } else {
      if (!got->has_value()) break;
      out.push_back(std::move(**got));
    }
  }
  return out;
}

// A peer's side of a hand-registered session: what the node queued for it.
struct PeerEnd {
  vz::UnboundedReceiver<vz_net::SyncMsg> rx;
  std::uint64_t generation = 0;
};

class NodeTest : public vz_meta::meta_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    net_ = vz_net::MemNetwork::create();
  }
  void TearDown() override {
    node_.reset();
    EngineFixture::TearDown();
  }

  // The node of `me_`, over a zarn it has just founded.
  std::shared_ptr<Node> make_node(NodeConfig config = {}) {
    auto meta = found(me_, "meta.db");
    auto built = Node::build(Node::Parts{std::move(*meta), dir_ / "data", std::move(config), net_->add(me_.id()),
                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ioc_.get_executor()});
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return nullptr;
    }
    node_ = *built;
    return node_;
  }

  // Authors through the node; the test fails on an error.
  template <class F>
  void write_ok(F&& f) {
    auto r = node_->write(std::forward<F>(f));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }

  // A new container authored through the node (with its first key); the test fails on an error.
  Id16 new_container(const std::string& name = "docs") {
    auto made = node_->write([&](vz_meta::Meta& m) { return m.create_container(name); });
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? made->first : Id16{};
  }

  // Adds `d` to the zarn with `info` (its physical description by default).
  void add_device(const TestDevice& d, std::optional<vz_meta::DeviceInfo> info = std::nullopt) {
    write_ok([&](vz_meta::Meta& m) {
      return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{info ? *info : d.info, vz_meta::Role::Member}});
    });
  }

  // Registers a session for `d` as the sync session would.
  PeerEnd connect(const TestDevice& d, std::uint64_t now_ms = 1000, std::int64_t skew_ms = 0) {
    auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
    const std::uint64_t gen = node_->peer_book().register_session(d.id(), std::move(tx), true, now_ms, skew_ms);
    return PeerEnd{std::move(rx), gen};
  }

  // The logs named in the last heads message queued for a peer (after draining everything queued).
  static std::vector<vz_meta::LogId> last_heads_logs(PeerEnd& peer) {
    std::vector<vz_meta::LogId> logs;
    for (const auto& msg : drain<vz_net::SyncMsg>(peer.rx)) {
      if (const auto* heads = std::get_if<vz_net::SyncHeads>(&msg.value)) {
        logs.clear();
        for (const auto& l : heads->logs) logs.push_back(l.log);
      }
    }
    return logs;
  }

  asio::io_context ioc_;
  std::shared_ptr<vz_net::MemNetwork> net_;
  TestDevice me_{1, "me"};
  std::shared_ptr<Node> node_;
};

}  // namespace vz_sync::testing
