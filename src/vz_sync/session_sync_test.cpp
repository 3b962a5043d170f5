// Whole sync sessions between real nodes over the in-memory transport: convergence of two and
// three nodes from empty and after a partition, replica states gossiped along a chain, and the
// duplicate-session rule under mutual and repeated dials.
#include "vz_sync/session_test_util.hpp"

namespace vz_sync {
namespace {

using testing::eventually;
using testing::heads_of;
using testing::state_hash_of;
using testing::SyncTest;
using testing::replica_of;
using testing::TestDevice;
using vz_meta::LogId;

class SessionSyncTest : public SyncTest {
 protected:
  static std::uint64_t seq_of(Node& node, const LogId& log, const Id32& author) {
    const auto heads = heads_of(node);
    auto it = heads.find({log, author});
    return it == heads.end() ? 0 : it->second;
  }

  // Both nodes hold the same operations and, holding the same keys, fold them to the same state.
  static bool level(Node& a, Node& b) { return converged(a, b) && state_hash_of(a) == state_hash_of(b); }

  // a founds, b and c join, one container is shared by all three and gets `files` puts of a's;
  // a and b serve, b and c dial a. Returns once b and c are level with a. The joined devices know
  // only the founder until its zarn log tells them of each other.
  struct Three {
    std::shared_ptr<Node> a, b, c;
    Id16 docs;
  };
  Three three_level(int files) {
    Three t;
    t.a = found_node(a_);
    t.b = join_node(*t.a, b_);
    t.c = join_node(*t.a, c_);
    t.docs = make_container(*t.a, {&b_, &c_});
    put_files(*t.a, t.docs, files, "a");
    serve(t.a);
    serve(t.b);
    connect(t.b, t.a);
    connect(t.c, t.a);
    EXPECT_TRUE(eventually([&] { return level(*t.a, *t.b) && level(*t.a, *t.c); }));
    return t;
  }

  TestDevice a_{1, "alpha"}, b_{2, "beta"}, c_{3, "gamma"};
};

TEST_F(SessionSyncTest, TwoNodesConvergeFromEmptyAndStayLevel) {
  auto a = found_node(a_);
  auto b = join_node(*a, b_);
  const Id16 docs = make_container(*a, {&b_});
  put_files(*a, docs, 40, "a");
  ASSERT_NE(heads_of(*a), heads_of(*b));
  serve(b);
  connect(a, b);
  ASSERT_TRUE(eventually([&] { return level(*a, *b); }));
  EXPECT_EQ(seq_of(*b, LogId::container(docs), a_.id()), 40u);

  // Writes on either side reach the other through the running session.
  put_files(*b, docs, 10, "b");
  put_files(*a, docs, 10, "c");
  ASSERT_TRUE(eventually([&] { return level(*a, *b); }));
  EXPECT_EQ(seq_of(*a, LogId::container(docs), b_.id()), 10u);
  EXPECT_EQ(a->connected_peers(), std::vector<Id32>{b_.id()});
  EXPECT_EQ(b->connected_peers(), std::vector<Id32>{a_.id()});
}

TEST_F(SessionSyncTest, ThreeNodesConvergeAndAgainAfterAPartition) {
  auto [a, b, c, docs] = three_level(20);
  ASSERT_FALSE(HasFailure());
  connect(c, b);
  put_files(*c, docs, 5, "c");
  ASSERT_TRUE(eventually([&] { return level(*a, *c) && level(*b, *c); }));

  // a is cut off; both sides go on writing.
  net_->unlink(a_.id(), b_.id());
  net_->unlink(a_.id(), c_.id());
  ASSERT_TRUE(eventually([&] { return a->connected_peers().empty() && !connected(*b, a_.id()); }));
  put_files(*a, docs, 7, "x");
  put_files(*c, docs, 9, "y");
  put_files(*b, docs, 3, "z");
  ASSERT_TRUE(eventually([&] { return level(*b, *c); }));
  EXPECT_FALSE(converged(*a, *b));

  // Healed through b alone: what a wrote reaches c through b, and the other way round.
  net_->link(a_.id(), b_.id());
  dial(a, b_.id());
  ASSERT_TRUE(eventually([&] { return level(*a, *b) && level(*b, *c); }));
  EXPECT_EQ(seq_of(*c, LogId::container(docs), a_.id()), 27u);
  EXPECT_EQ(seq_of(*a, LogId::container(docs), c_.id()), 14u);
}

TEST_F(SessionSyncTest, AReplicaStateTravelsAlongTheChainOnceAndAStaleOneNot) {
  auto [a, b, c, docs] = three_level(0);
  ASSERT_FALSE(HasFailure());
  // Then a chain: a - b - c.
  connect(c, b);
  ASSERT_TRUE(eventually([&] { return connected(*b, c_.id()); }));
  net_->unlink(a_.id(), c_.id());
  ASSERT_TRUE(eventually([&] { return !connected(*a, c_.id()) && !connected(*c, a_.id()); }));
  auto b_events = b->subscribe();
  auto c_events = c->subscribe();

  // a publishes its own state to its peers, as its replica reports do.
  const auto fresh = replica_of(a_, docs, 100);
  ASSERT_TRUE(a->accept_replica(fresh));
  for (const Id32& p : a->connected_peers()) a->send_to(p, vz_net::SyncMsg{vz_net::SyncReplica{fresh}});
  const std::pair key{vz_meta::builtin_store_id(a_.id()), docs};
  ASSERT_TRUE(eventually([&] { return c->replica_states().contains(key); }));
  EXPECT_EQ(c->replica_states().at(key).state.hlc, vz_meta::Hlc(100));

  // The same state again: b keeps nothing new and passes nothing on.
  for (const Id32& p : a->connected_peers()) a->send_to(p, vz_net::SyncMsg{vz_net::SyncReplica{fresh}});
  // A newer one afterwards marks when b is done with the stale one.
  const auto newer = replica_of(a_, docs, 101);
  ASSERT_TRUE(a->accept_replica(newer));
  for (const Id32& p : a->connected_peers()) a->send_to(p, vz_net::SyncMsg{vz_net::SyncReplica{newer}});
  ASSERT_TRUE(eventually([&] { return c->replica_states().at(key).state.hlc == vz_meta::Hlc(101); }));
  // b kept the first and the newer state, not the repeated one (which it would also have passed
  // on); c took in both it was given.
  for (auto* rx : {&b_events, &c_events}) {
    const auto seen = testing::events_until(rt_, *rx, [](const std::vector<Event>& got) {
      return testing::events_of_kind<Event::HealthChanged>(got).size() >= 2;
    });
    EXPECT_EQ(testing::events_of_kind<Event::HealthChanged>(seen).size(), 2u);
  }
}

// The session each side keeps with the other, as (dialed flag, generation).
std::optional<std::pair<bool, std::uint64_t>> session_of(Node& node, const Id32& peer) {
  return node.peer_book().with([&](PeerBook::Book& b) -> std::optional<std::pair<bool, std::uint64_t>> {
    auto it = b.sessions.find(peer);
    if (it == b.sessions.end()) return std::nullopt;
    return std::pair{it->second.dialed, it->second.generation};
  });
}

TEST_F(SessionSyncTest, MutualDialsLeaveTheSessionDialedByTheSmallerId) {
  auto a = found_node(a_);
  auto b = join_node(*a, b_);
  serve(a);
  serve(b);
  net_->link(a_.id(), b_.id());
  dial(a, b_.id());
  dial(b, a_.id());
  const bool a_smaller = a_.id() < b_.id();
  auto settled = [&] {
    auto sa = session_of(*a, b_.id());
    auto sb = session_of(*b, a_.id());
    return sa && sb && sa->first == a_smaller && sb->first == !a_smaller;
  };
  ASSERT_TRUE(eventually(settled));
  // The loser's streams are gone: each side still holds exactly the one session, and it works.
  const Id16 docs = make_container(*a, {&b_});
  put_files(*a, docs, 3);
  ASSERT_TRUE(eventually([&] { return level(*a, *b); }));
  EXPECT_TRUE(settled());
  EXPECT_EQ(a->connected_peers().size(), 1u);
  EXPECT_EQ(b->connected_peers().size(), 1u);
}

TEST_F(SessionSyncTest, ASecondDialBySameDeviceIsDroppedAndTheFirstStays) {
  auto a = found_node(a_);
  auto b = join_node(*a, b_);
  serve(b);
  connect(a, b);
  ASSERT_TRUE(eventually([&] { return session_of(*a, b_.id()) && session_of(*b, a_.id()); }));
  const auto first_a = session_of(*a, b_.id()), first_b = session_of(*b, a_.id());
  auto a_events = a->subscribe();
  auto b_events = b->subscribe();
  dial(a, b_.id());
  // The second session's tasks end without a trace: left are b's accept loop and the first
  // session's two tasks.
  ASSERT_TRUE(eventually([&] { return unfinished_tasks() == 3; }));
  EXPECT_EQ(session_of(*a, b_.id()), first_a);
  EXPECT_EQ(session_of(*b, a_.id()), first_b);
  EXPECT_TRUE(testing::events_of_kind<Event::PeerChanged>(testing::drain_events(rt_, a_events)).empty());
  EXPECT_TRUE(testing::events_of_kind<Event::PeerChanged>(testing::drain_events(rt_, b_events)).empty());
  // And the first still carries what is written.
  const Id16 docs = make_container(*a, {&b_});
  put_files(*a, docs, 2);
  ASSERT_TRUE(eventually([&] { return level(*a, *b); }));
}

TEST_F(SessionSyncTest, AReplacedSessionEndsWithoutAnEvent) {
  auto a = found_node(a_);
  auto b = join_node(*a, b_);
  serve(a);
  serve(b);
  net_->link(a_.id(), b_.id());
  // The larger device dials first; the smaller one's later dial replaces that session.
  auto small = a_.id() < b_.id() ? a : b;
  auto large = small == a ? b : a;
  auto small_events = small->subscribe();
  dial(large, small->device_id());
  ASSERT_TRUE(eventually([&] { return session_of(*small, large->device_id()) && session_of(*large, small->device_id()); }));
  const auto replaced = *session_of(*small, large->device_id());
  dial(small, large->device_id());
  ASSERT_TRUE(eventually([&] {
    auto s = session_of(*small, large->device_id());
    auto l = session_of(*large, small->device_id());
    return s && l && s->first && !l->first;
  }));
  // The replaced session's tasks end (left: two accept loops and the new session's two tasks),
  // and the side that replaced it reports no disconnection.
  ASSERT_TRUE(eventually([&] { return unfinished_tasks() == 4; }));
  EXPECT_GT(session_of(*small, large->device_id())->second, replaced.second);
  const auto changes = testing::events_of_kind<Event::PeerChanged>(testing::drain_events(rt_, small_events));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].connected && changes[1].connected);
}

}  // namespace
}  // namespace vz_sync
