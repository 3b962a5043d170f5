/*
 * Checks one node's bookkeeping with no sync session running: peers are channels registered by
 * hand, and the test reads from them what the node queued. A write through the node runs the
 * caller's function on the metadata, then tells connected peers the new log heads, drops sessions
 * of removed devices and leaves a wake-up. The tests look at these effects through the queues, the
 * event stream and the list of connected peers. Time comes from a clock that the tests set
 * themselves. The locking tests rest on one rule: the metadata lock is taken before the node's
 * other locks.
 */
#include <fstream>
#include <future>
#include <thread>

#include "vz/hex.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/session.hpp"

namespace vz_sync {
namespace {

using testing::NodeTest;
using testing::PeerEnd;
using testing::TestDevice;
using vz_meta::LogId;
using vz_meta::Meta;
using vz_meta::MetaError;
namespace fs = std::filesystem;

// Whether a wake-up is pending: a wait ends at once.
bool wake_pending(Node& node) {
  // Asking uses the wake-up up, so a second call in a row answers false unless something woke the
  // node in between. A private context runs the wait, which gives up after 5 ms.
  asio::io_context ioc;
  bool woken = false;
  // The node and the result are passed as parameters because a coroutine keeps its parameters in
  // its own frame, while captures would live in the lambda object, which may be gone when the
  // coroutine resumes.
  vz::testing::run(ioc, [](Node& n, bool& woken) -> asio::awaitable<void> {
    auto r = co_await vz::with_timeout(std::chrono::milliseconds(5), n.wake().notified());
    woken = r.has_value();
  }(node, woken));
  return woken;
}

std::vector<Event> events_of(vz::BroadcastReceiver<Event>& rx) { return testing::drain<Event>(rx); }

TEST(NodeConfig, DefaultsAreTheEngineSettingsOfThisPlatform) {
  const NodeConfig c;
  EXPECT_EQ(c.platform, "linux");
  EXPECT_TRUE(c.store_search_paths.empty());
  EXPECT_EQ(c.maintenance_interval, std::chrono::seconds(5));
  EXPECT_EQ(c.settle_delay, std::chrono::seconds(5));
  EXPECT_EQ(c.chunk_request_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.read_deadline, std::chrono::seconds(30));
  EXPECT_EQ(c.dial_interval, std::chrono::seconds(1));
  EXPECT_EQ(c.max_backoff, std::chrono::seconds(300));
  // In the fields counted in milliseconds, 600'000 is ten minutes, 900'000 a quarter of an hour
  // and 3'600'000 one hour.
  EXPECT_EQ(c.republish_after_ms, 600'000u);
  EXPECT_EQ(c.superseded_grace_ms, 3'600'000u);
  EXPECT_EQ(c.gc_min_age_ms, 3'600'000u);
  EXPECT_EQ(c.holding_grace_ms, 3'600'000u);
  EXPECT_EQ(c.invite_ttl_ms, 900'000u);
  EXPECT_EQ(c.reserve_bytes, 1073741824u);
  EXPECT_EQ(c.scrub_rate, 33554432u);
  EXPECT_EQ(c.recovery_argon2.m, 262144u);
  EXPECT_EQ(c.recovery_argon2.t, 3u);
  EXPECT_EQ(c.recovery_argon2.p, 1u);
  EXPECT_TRUE(c.scan_volumes);
  // Equality has to cover the values: a copy is equal until one field is changed.
  NodeConfig copy = c;
  EXPECT_EQ(copy, c);
  copy.reserve_bytes = 0;
  EXPECT_FALSE(copy == c);
}

TEST_F(NodeTest, BuildMakesTheRootThePrimaryStoreAndLoadsGoodReplicaStates) {
  // Replica states stored by an earlier session: two good ones and one that does not decode.
  auto meta = found(me_, "meta.db");
  const Id16 c1 = vz_meta::meta_test::cid(1), c2 = vz_meta::meta_test::cid(2);
  // The store id follows from the device id, so the rows can be written before the node exists and
  // still belong to its primary store.
  const Id16 store = vz_meta::builtin_store_id(me_.id());
  auto signed_state = [&](const Id16& container) {
    vz_meta::ReplicaState s;
    s.store = store;
    s.host = me_.id();
    s.container = container;
    return vz_meta::SignedReplicaState::sign(s, me_.identity.seed);
  };
  ASSERT_TRUE(meta->db()->with([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
    VZ_TRY(vz_store::replica_state_put(c, store, c1, 1, vz_meta::encode_to_vec(signed_state(c1))));
    // Written between the two good rows. Loading must skip it and go on, neither failing the build
    // nor losing the others.
    VZ_TRY(vz_store::replica_state_put(c, store, vz_meta::meta_test::cid(3), 1, Bytes{0xFF, 0x01}));
    return vz_store::replica_state_put(c, store, c2, 1, vz_meta::encode_to_vec(signed_state(c2)));
  }));
  // Read here because meta is moved into the node on the next line.
  const Id32 zarn_id = meta->zarn_id();
  auto built = Node::build(Node::Parts{std::move(*meta), dir_ / "data", NodeConfig{}, net_->add(me_.id()),
                                       vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ioc_.get_executor()});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  auto node = *built;
  EXPECT_EQ(node->root(), dir_ / "data" / "zarns" / vz::to_hex(zarn_id));
  EXPECT_TRUE(fs::is_directory(node->root()));
  EXPECT_EQ(node->primary()->store_id(), store);
  EXPECT_FALSE(node->primary()->removable());
  EXPECT_EQ(node->primary()->root(), node->root());
  EXPECT_EQ(node->device_id(), me_.id());
  const auto replicas = node->replica_states();
  ASSERT_EQ(replicas.size(), 2u);
  EXPECT_TRUE(replicas.contains({store, c1}));
  EXPECT_TRUE(replicas.contains({store, c2}));
  EXPECT_TRUE(node->activity().empty());
  EXPECT_FALSE(node->shutting_down());
}

TEST_F(NodeTest, BuildFailsWithIoWhenTheRootCannotBeMade) {
  auto meta = found(me_, "meta.db");
  // No folder can be made below a regular file, so creating the node's root fails even when the
  // tests run as root.
  std::ofstream(dir_ / "data") << "a file where the data folder should be";
  auto built = Node::build(Node::Parts{std::move(*meta), dir_ / "data", NodeConfig{}, net_->add(me_.id()),
                                       vz::Secret<32>(), ioc_.get_executor()});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), SyncError::Kind::Io);
}

// A failing write still announces, prunes and wakes, then returns its failure unchanged; two
// writes before anyone waits leave one wake-up.
TEST_F(NodeTest, FailingWriteStillAnnouncesPrunesAndWakes) {
  make_node();
  const TestDevice peer(2, "peer"), leaving(3, "leaving");
  add_device(peer);
  add_device(leaving);
  PeerEnd p = connect(peer), l = connect(leaving);
  write_ok([&](Meta& m) { return m.remove_device(leaving.id()); });  // also prunes `leaving`
  EXPECT_EQ(node_->connected_peers(), std::vector<Id32>{peer.id()});
  ASSERT_TRUE(wake_pending(*node_));

  // connect writes straight into the peer book and asks nobody about membership, so even a removed
  // device gets a session. The failing write below has to clear it away.
  l = connect(leaving);  // a session that slipped in after the removal
  // Empties the queue of the heads sent by earlier writes, so that what is found later comes from
  // the failing write.
  testing::drain<vz_net::SyncMsg>(p.rx);
  // Subscribed after the connect, so the single event expected below is the one from pruning
  // `leaving`.
  auto events = node_->subscribe();
  auto r = node_->write([](Meta&) -> vz::Result<int, MetaError> { return vz::unexpected(MetaError::not_found("x")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MetaError::not_found("x"));
  EXPECT_FALSE(testing::NodeTest::last_heads_logs(p).empty()) << "no heads announced";
  EXPECT_EQ(node_->connected_peers(), std::vector<Id32>{peer.id()});
  const auto seen = events_of(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].serialize().dump(),
            R"({"event":"peer_changed","device":")" + vz::to_hex(leaving.id()) + R"(","connected":false})");

  node_->write([](Meta&) {});
  // The failing write and this empty one both left a wake-up, with no wait in between. They merge
  // into one, which this call takes, so the next finds none.
  EXPECT_TRUE(wake_pending(*node_));
  EXPECT_FALSE(wake_pending(*node_)) << "two writes left more than one wake-up";
}

TEST_F(NodeTest, AnnounceTellsEachPeerOnlyTheLogsItMayRead) {
  make_node();
  const TestDevice peer(2, "peer");
  add_device(peer);
  Id16 a{}, b{};
  // Both containers, their files and the grant go through one write. The peer may read A and gets
  // no grant for B, whose log must therefore stay out of its heads.
  write_ok([&](Meta& m) -> vz::Result<void, MetaError> {
    VZ_TRY_ASSIGN(auto ca, m.create_container("A"));
    VZ_TRY_ASSIGN(auto cb, m.create_container("B"));
    a = ca.first;
    b = cb.first;
    // A file in each, so that both logs are in the summary.
    VZ_TRY(m.author_file(a, vz_meta::meta_test::put_op(vz_meta::meta_test::file_id(1), std::nullopt, "a.txt")));
    VZ_TRY(m.author_file(b, vz_meta::meta_test::put_op(vz_meta::meta_test::file_id(2), std::nullopt, "b.txt")));
    VZ_TRY(m.grant_as(nullptr, a, peer.id()));
    return {};
  });
  // Connected only after the writes, so its queue holds nothing from their announcements when the
  // next check expects it empty.
  PeerEnd p = connect(peer);
  node_->announce(peer.id());
  EXPECT_TRUE(testing::drain<vz_net::SyncMsg>(p.rx).empty()) << "the excepted peer was told";

  node_->announce();
  EXPECT_EQ(last_heads_logs(p), (std::vector<LogId>{LogId::zarn(), LogId::container(a)}));
  write_ok([&](Meta& m) { return m.revoke_grant(a, peer.id()); });
  // The revoking write has already announced once. last_heads_logs drains the queue and keeps the
  // last heads message, so an earlier one does no harm.
  node_->announce();
  EXPECT_EQ(last_heads_logs(p), (std::vector<LogId>{LogId::zarn()}));
}

// Holds the metadata lock on another thread while `body` runs; true when `body` finished before
// the lock was given back.
template <class F>
bool finishes_while_meta_is_held(Node& node, F body) {
  // Two signals between two threads: `held` says that the lock is taken, `done` that the body has
  // returned. If the body needs the lock, the holder gives up after ten seconds and lets go, so
  // the mistake shows as a false result and not as a test that hangs.
  std::promise<void> held, done;
  std::future<void> done_f = done.get_future();
  bool finished_in_time = false;
  std::thread holder([&] {
    auto meta = node.lock_meta();
    held.set_value();
    finished_in_time = done_f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  // Without this wait the body could run before the lock is taken and pass without having proved
  // anything.
  held.get_future().wait();
  body();
  done.set_value();
  // The join also makes the holder's write to finished_in_time visible here, so the flag needs no
  // lock of its own.
  holder.join();
  return finished_in_time;
}

TEST_F(NodeTest, SendingAndAnnouncingToNobodyNeverWaitForTheMetadataLock) {
  make_node();
  const TestDevice peer(2, "peer"), gone(3, "gone");
  add_device(peer);
  add_device(gone);
  EXPECT_TRUE(finishes_while_meta_is_held(*node_, [&] { node_->announce(); }));
  {
    // The writer of `gone`'s session has stopped: its receiver is dropped.
    PeerEnd g = connect(gone);
  }
  // The one session registered so far is also the one excepted, so nobody is left to tell.
  EXPECT_TRUE(finishes_while_meta_is_held(*node_, [&] { node_->announce(gone.id()); }));
  // With the metadata lock held by the caller itself.
  auto meta = node_->lock_meta();
  // Neither message has a reader: `peer` has no session and the receiver of `gone` was dropped.
  // The check is that both calls return although this very thread holds the metadata lock.
  node_->send_to(peer.id(), vz_net::SyncMsg{vz_net::SyncHeads{}});
  node_->send_to(gone.id(), vz_net::SyncMsg{vz_net::SyncHeads{}});
}

TEST_F(NodeTest, PeerListShowsActivePhysicalMembersWithTheirLastValues) {
  make_node();
  EXPECT_TRUE(node_->peers().empty());
  const TestDevice peer(2, "peer"), other(3, "other"), rec(4, "recovery");
  add_device(peer);
  add_device(other);
  add_device(rec, rec.identity.info("recovery", "linux",
                                    vz_meta::DeviceKind{vz_meta::DeviceKind::Recovery{vz_meta::meta_test::cid(9)}}));
  // Asks for the list anew on each call, so every check sees the state of that moment.
  auto by_device = [&](const Id32& id) {
    for (const PeerInfo& p : node_->peers()) {
      if (p.device == id) return std::optional<PeerInfo>(p);
    }
    return std::optional<PeerInfo>();
  };
  // Four devices belong to the zarn by now. The node's own device and the recovery device are left
  // out.
  EXPECT_EQ(node_->peers().size(), 2u);
  EXPECT_EQ(to_json(*by_device(peer.id())).dump(),
            R"({"device":")" + vz::to_hex(peer.id()) +
                R"(","name":"peer","state":"offline","last_seen_ms":null,"clock_skew_ms":null})");

  PeerEnd p = connect(peer, 5000, -42);
  PeerEnd r = connect(rec);
  // The two numbers are the time and the clock skew given at connect. They outlive the session, as
  // the offline entry further down shows.
  EXPECT_EQ(*by_device(peer.id()), (PeerInfo{peer.id(), "peer", "connected direct", 5000, -42}));
  EXPECT_FALSE(by_device(rec.id()).has_value()) << "a recovery device is listed";
  node_->prune_sessions();
  // The listing goes by the kind of device, but pruning goes by membership, so the recovery device
  // keeps its session without being shown.
  EXPECT_EQ(node_->connected_peers().size(), 2u) << "an active recovery device was pruned";

  ASSERT_TRUE(node_->peer_book().end_session(peer.id(), p.generation));
  EXPECT_EQ(*by_device(peer.id()), (PeerInfo{peer.id(), "peer", "offline", 5000, -42}));

  // Removed while its session is still registered: gone from the list at once.
  PeerEnd o = connect(other);
  // Authored directly on the metadata because a write through the node would prune at its end, and
  // the state between removal and pruning could not be seen.
  node_->lock_meta()->author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::RemoveDevice{other.id(), {}}}).value();
  EXPECT_FALSE(by_device(other.id()).has_value());
  // The sessions of `rec` and `other`; that of `peer` was ended above.
  EXPECT_EQ(node_->connected_peers().size(), 2u);
  node_->prune_sessions();
  EXPECT_EQ(node_->connected_peers(), std::vector<Id32>{rec.id()});
}

TEST_F(NodeTest, ActivityLogKeepsTheNewest500Lines) {
  make_node();
  for (int i = 1; i <= 501; ++i) {
    clock_.set(static_cast<std::uint64_t>(i));
    node_->log_activity("line " + std::to_string(i));
  }
  const auto log = node_->activity();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front(), (Activity{"line 2", 2}));
  EXPECT_EQ(log.back(), (Activity{"line 501", 501}));
  EXPECT_EQ(to_json(std::vector<Activity>{log.front()}).dump(), R"([{"time_ms":2,"text":"line 2"}])");
}

TEST_F(NodeTest, WarnOnceEmitsAtTheIntervalAndNotWhileTheClockWentBack) {
  make_node();
  auto events = node_->subscribe();
  const Event low = Event::LowSpace{vz_meta::meta_test::cid(5)};
  // The stored time moves only when an event is sent. After 13'000 the call at 5'000 sends nothing
  // and stores nothing. Had it stored 5'000, the call at 15'999 would find 10'999 ms gone and
  // send. It finds 2'999 against 13'000 and stays quiet; one millisecond later the interval is
  // full.
  const struct {
    std::uint64_t now;
    bool emits;
  } steps[] = {
      {10'000, true},   // first time
      {12'999, false},  // 1 ms before the interval
      {13'000, true},   // exactly the interval after the emission
      {5'000, false},   // the clock went back before the stored time
      {15'999, false},  // still within the interval of the stored time
      {16'000, true},
  };
  for (const auto& s : steps) {
    clock_.set(s.now);
    node_->warn_once("low:x", 3'000, low);
    EXPECT_EQ(events_of(events).size(), s.emits ? 1u : 0u) << "at " << s.now;
  }
  // A flag shares the key space but never a text; setting stores 0.
  EXPECT_TRUE(node_->set_flag("scrub:x", true));
  // set_flag answers whether it changed something, so setting a flag twice, or clearing it twice,
  // gives true and then false.
  EXPECT_FALSE(node_->set_flag("scrub:x", true));
  EXPECT_TRUE(node_->flag("scrub:x"));
  EXPECT_EQ(node_->named_values().get("scrub:x"), 0u);
  EXPECT_EQ(node_->named_values().get("low:x"), 16'000u);
  EXPECT_TRUE(node_->set_flag("scrub:x", false));
  EXPECT_FALSE(node_->set_flag("scrub:x", false));
  EXPECT_FALSE(node_->flag("scrub:x"));
}

using NodeDeathTest = NodeTest;

// The metadata lock comes first: taking it while holding "peers", "replicas", "status",
// "manifests" or a store database stops the process naming both locks.
TEST_F(NodeDeathTest, MetadataLockAfterAnotherNodeLockIsFatal) {
  // Without the check the process would not stop, and EXPECT_DEATH would fail.
  if (!vz::lock_order::checking()) GTEST_SKIP() << "the order check is compiled into debug builds only";
  make_node();
  // EXPECT_DEATH runs the statement in a child process, so the node here survives and holds no
  // lock afterwards. The expected text names the wanted lock first and the one already held
  // second.
  EXPECT_DEATH(node_->peer_book().with([&](PeerBook::Book&) { node_->read([](const Meta&) {}); }),
               "lock order: \"meta lock\" taken while holding \"peers\"");
  EXPECT_DEATH((void)node_->primary()->db()->with([&](vz_store::Conn&) -> vz_store::StoreResult<void> {
                 node_->read([](const Meta&) {});
                 return {};
               }),
               "lock order: \"meta lock\" taken while holding \"db lock\"");
  // The documented order is fine.
  node_->read([&](const Meta& m) { return node_->peer_book().connected().size() + m.state().devices.size(); });
}

}  // namespace
}  // namespace vz_sync
