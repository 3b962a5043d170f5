// Started nodes on loopback QUIC: what a start sets going, what a shutdown stops, the port kept
// across restarts, and streams the accept loop drops.
#include <fstream>

#include <asio/ip/udp.hpp>

#include "vz_net/messages.hpp"
#include "vz_sync/pairing.hpp"
#include "vz_sync/running_test_util.hpp"

namespace vz_sync {
namespace {

using namespace std::chrono_literals;
using testing::RunningTest;
using testing::TransportPtr;
using vz_meta::meta_test::TestDevice;

class NodeStart : public RunningTest {
 protected:
  static std::uint16_t port_of(vz_net::Transport& t) {
    return vz_net::parse_socket_address(t.address_hints().at(0))->port();
  }

  // Opens a `proto` stream from `from` to `node`, sends one frame and waits for what comes back:
  // true when the stream just ended, with nothing sent.
  bool dropped_unanswered(vz_net::Transport& from, Node& node, vz_net::Proto proto) {
    introduce(from, node);
    auto body = [](vz_net::Transport* from, vz_net::DeviceId to, vz_net::Proto proto) -> asio::awaitable<bool> {
      auto s = co_await from->open(to, proto);
      if (!s) co_return false;
      const std::vector<std::uint8_t> frame{0x00, 0x01, 0x02};
      if (!co_await vz_net::write_frame(s->writer(), frame)) co_return false;
      auto got = co_await vz::with_timeout(10s, s->recv_raw(1));
      co_return got && !got->has_value() && got->error().kind() == vz_net::NetError::Kind::Closed;
    };
    return loop_.run(body(&from, node.device_id(), proto));
  }
};

TEST_F(NodeStart, StartRunsTheBackgroundWorkAndRecordsThePort) {
  const TestDevice a(1, "a");
  auto node = start(a);
  EXPECT_TRUE(std::filesystem::is_directory(node->root()));
  EXPECT_TRUE(node->replica_states().empty());
  EXPECT_EQ(node->running_tasks(), (std::vector<std::string>{"peer accept loop", "peer manager", "maintenance loop"}));
  EXPECT_EQ(recorded_port(*node->primary()->db()), port_of(*node->transport()));
}

// The next session finds the port recorded and binds it again; when something else holds it, a
// fresh port is bound and recorded instead.
TEST_F(NodeStart, ARestartedNodeBindsThePortItHadBefore) {
  const TestDevice a(1, "a");
  auto first = start(a);
  const std::uint16_t port = port_of(*first->transport());
  shut(first);
  first.reset();

  auto second = start(a, reopen(a));
  EXPECT_EQ(port_of(*second->transport()), port);
  shut(second);
  second.reset();

  asio::io_context ioc;
  asio::ip::udp::socket squatter(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  auto third = start(a, reopen(a));
  const std::uint16_t fresh = port_of(*third->transport());
  EXPECT_NE(fresh, port);
  EXPECT_EQ(recorded_port(*third->primary()->db()), fresh);
}

TEST_F(NodeStart, AFailedStartLeavesNothingBehind) {
  const TestDevice a(1, "a");
  auto meta = found(a, "a.db");
  std::ofstream(data_dir(a)) << "a file where the data folder should be";
  TransportPtr t = bare(a);
  std::weak_ptr<vz_store::Db> db = meta->db();
  auto started = Node::start(Node::Parts{std::move(*meta), data_dir(a), testing::quick_config(), t,
                                         vz::Secret<32>(), loop_.executor()});
  meta.reset();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), SyncError::Kind::Io);
  EXPECT_TRUE(db.expired()) << "the metadata engine outlived the failed start";
  EXPECT_EQ(t.use_count(), 2) << "something kept the transport";
}

TEST_F(NodeStart, ShutdownDropsSessionsStopsTheTasksAndClosesTheTransport) {
  const TestDevice a(1, "a"), b(2, "b"), c(3, "c");
  auto node = start(a);
  auto [tx_b, rx_b] = vz::unbounded_channel<vz_net::SyncMsg>();
  auto [tx_c, rx_c] = vz::unbounded_channel<vz_net::SyncMsg>();
  node->peer_book().register_session(b.id(), std::move(tx_b), true, 1, 0);
  node->peer_book().register_session(c.id(), std::move(tx_c), false, 1, 0);

  shut(node);
  EXPECT_TRUE(node->shutting_down());
  EXPECT_TRUE(node->connected_peers().empty());
  // The sessions' channels ended: their writers see the end at once.
  for (auto* rx : {&rx_b, &rx_c}) {
    auto got = loop_.run([](vz::UnboundedReceiver<vz_net::SyncMsg>* rx) -> asio::awaitable<bool> {
      auto r = co_await vz::with_timeout(10s, rx->recv());
      co_return r && !r->has_value();
    }(rx));
    EXPECT_TRUE(got) << "a session's channel is still open";
  }
  EXPECT_TRUE(node->running_tasks().empty());
  EXPECT_EQ(node.use_count(), 1) << "a background task still holds the node";
  auto accepted = loop_.run([](std::shared_ptr<Node> n) -> asio::awaitable<bool> {
    auto in = co_await vz::with_timeout(10s, n->transport()->accept());
    co_return in && !in->has_value();
  }(node));
  EXPECT_TRUE(accepted) << "the transport still accepts";
}

// After a shutdown the node's operations give errors or find nothing to do, and a second
// shutdown does nothing.
TEST_F(NodeStart, OperationsAfterShutdownFailWithoutHarm) {
  const TestDevice a(1, "a"), b(2, "b");
  auto node = start(a);
  shut(node);
  auto added = node->write([&](vz_meta::Meta& m) {
    return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{b.info, vz_meta::Role::Member}});
  });
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_EQ(node->peers().size(), 1u);
  EXPECT_EQ(node->peers()[0].state, "offline");
  node->send_to(b.id(), vz_net::SyncMsg{vz_net::SyncHeads{}});
  node->announce();
  auto opened = loop_.run([](std::shared_ptr<Node> n, vz_net::DeviceId to) -> asio::awaitable<bool> {
    auto s = co_await n->transport()->open(to, vz_net::Proto::Sync);
    co_return s.has_value();
  }(node, b.id()));
  EXPECT_FALSE(opened);
  loop_.run([](std::shared_ptr<Node> n) -> asio::awaitable<int> {
    co_await n->shutdown();
    co_return 0;
  }(node));
}

// A join waiting for the user's answer when the node shuts down gets no welcome and leaves no
// pending join behind.
TEST_F(NodeStart, ShutdownEndsJoinsWaitingForApproval) {
  const TestDevice a(1, "a"), joiner(2, "joiner");
  auto node = start(a);
  auto invite = node->create_invite();
  ASSERT_TRUE(invite.has_value()) << invite.error().to_string();
  auto body = [](TransportPtr t, vz_net::Ticket ticket, const TestDevice* d) -> asio::awaitable<SyncResult<JoinOutcome>> {
    co_return co_await request_join(t, ticket, d->identity, "joiner", "linux", 30s);
  };
  auto join = vz::spawn(loop_.executor(), "test join", body(bare(joiner), std::move(invite->ticket), &joiner));
  ASSERT_TRUE(testing::eventually([&] { return node->approvals().size() == 1; }));

  shut(node);
  EXPECT_TRUE(node->pairing().with([](PairingState& p) { return p.pending.empty(); }));
  auto joined = loop_.run([](vz::TaskHandle<SyncResult<JoinOutcome>> t) -> asio::awaitable<bool> {
    auto r = co_await vz::with_timeout(10s, t.join());
    co_return r && r->has_value() && !r->value().has_value();
  }(std::move(join)));
  EXPECT_TRUE(joined) << "the join did not end with a failure";
}

TEST_F(NodeStart, AStreamAcceptedAfterTheShutdownFlagIsDroppedAndTheLoopEnds) {
  const TestDevice a(1, "a"), joiner(2, "joiner");
  auto node = start(a);
  ASSERT_TRUE(node->raise_shutdown_flag());
  EXPECT_TRUE(dropped_unanswered(*bare(joiner), *node, vz_net::Proto::Pair));
  EXPECT_TRUE(testing::eventually([&] {
    auto running = node->running_tasks();
    return std::find(running.begin(), running.end(), "peer accept loop") == running.end();
  }));
  // The flag was already up: shutting down must still stop the rest of the background work.
  shut(node);
  EXPECT_TRUE(node->running_tasks().empty());
}

// A sync stream from a device that is not an active member is closed without a word.
TEST_F(NodeStart, ASyncStreamFromANonMemberIsClosedUnanswered) {
  const TestDevice a(1, "a"), stranger(2, "stranger"), removed(3, "removed");
  auto node = start(a);
  auto written = node->write([&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    VZ_TRY(m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::AddDevice{removed.info, vz_meta::Role::Member}}));
    return m.remove_device(removed.id());
  });
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(dropped_unanswered(*bare(stranger), *node, vz_net::Proto::Sync));
  EXPECT_TRUE(dropped_unanswered(*bare(removed), *node, vz_net::Proto::Sync));
}

}  // namespace
}  // namespace vz_sync
