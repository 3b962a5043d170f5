// The sync message handler on one node over a real meta.db, with its peers' sessions registered by
// hand: what each message makes the node store, report and queue for whom.
#include <algorithm>

#include "vz/hex.hpp"
#include "vz_store/queries_store.hpp"
#include "vz_sync/node_test_util.hpp"
#include "vz_sync/session_test_util.hpp"

namespace vz_sync {
namespace {

using testing::NodeTest;
using testing::PeerEnd;
using testing::replica_of;
using testing::TestDevice;
using vz_meta::Bytes;
using vz_meta::LogId;
using vz_meta::Meta;
using vz_net::SyncMsg;
namespace mt = vz_meta::meta_test;

// Whether a wake-up is pending (taking it).
bool wake_pending(Node& node) {
  // Notification is awaited on a private io_context for at most 5 ms, so a node with nothing
  // pending gives false instead of hanging the test. A timeout shows up as a result without a
  // value.
  asio::io_context ioc;
  bool woken = false;
  vz::testing::run(ioc, [](Node& n, bool& w) -> asio::awaitable<void> {
    auto r = co_await vz::with_timeout(std::chrono::milliseconds(5), n.wake().notified());
    w = r.has_value();
  }(node, woken));
  return woken;
}

// Draining empties the queue, so each call returns what was queued since the previous one. The
// tests also call it just to throw away what their setup queued.
std::vector<SyncMsg> drained(PeerEnd& p) { return testing::drain<SyncMsg>(p.rx); }

// Keeps the order of the messages and silently drops the other kinds. A test that must rule out
// every kind of message checks drained() for emptiness instead.
template <class M>
std::vector<M> of_kind(const std::vector<SyncMsg>& msgs) {
  std::vector<M> out;
  for (const SyncMsg& m : msgs) {
    if (const M* x = std::get_if<M>(&m.value)) out.push_back(*x);
  }
  return out;
}

// This drains the receiver, so events of other kinds are lost with it. A test that looks at
// several kinds from one batch drains once into a vector and filters that.
template <class K>
std::vector<K> events_from(vz::BroadcastReceiver<Event>& rx) {
  std::vector<K> out;
  for (const Event& e : testing::drain<Event>(rx)) {
    if (const K* k = e.get_if<K>()) out.push_back(*k);
  }
  return out;
}

// Messages go straight into handle() and the answers are read from the queue behind the peer's
// registered session, so no stream or hello takes part.
class HandleTest : public NodeTest {
 protected:
  // The node of `me_` and a second member `peer_` whose own engine `peer_meta_` has everything
  // the node has; the peer's session is registered by hand.
  void SetUp() override {
    NodeTest::SetUp();
    make_node();
    write_ok([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      peer_meta_ = add(m, peer_, vz_meta::Role::Admin, "peer.db");
      return {};
    });
    // Connecting comes last: by now the node exists and the write above has made the peer a
    // member.
    p_ = connect(peer_);
  }

  // Runs the handler as if `msg` had come over the peer's session. The result tells whether
  // handling failed, not whether anything was stored or answered.
  SyncResult<void> from_peer(SyncMsg msg) { return handle(*node_, peer_.id(), std::move(msg)); }

  // A container the node created, granted to the peer, and known to the peer's engine.
  Id16 shared_container() {
    Id16 c{};
    write_ok([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      VZ_TRY_ASSIGN(auto made, m.create_container("docs"));
      c = made.first;
      return testing::done(m.grant_as(nullptr, c, peer_.id()));
    });
    // Without this the peer's engine would know neither the container nor its grant, and peer_puts
    // could not author in it.
    node_->read([&](const Meta& m) { sync(*peer_meta_, m); });
    return c;
  }

  // `n` puts authored by the peer's engine in `c`; their envelopes, in seq order.
  std::vector<Bytes> peer_puts(const Id16& c, int n, int first = 0) {
    // The puts exist in the peer's engine alone until a test hands their envelopes to the node.
    // Put i uses file id i and the name "p" followed by i; the id is cut to one byte, so i = 256
    // would name file 0 again.
    std::vector<Bytes> out;
    for (int i = first; i < first + n; ++i) {
      Id16 file = mt::file_id(static_cast<std::uint8_t>(i));
      auto made = peer_meta_->author_file(c, mt::put_op(file, std::nullopt, "p" + std::to_string(i)));
      EXPECT_TRUE(made.has_value()) << made.error().to_string();
      out.push_back(made->envelope.to_bytes());
    }
    return out;
  }

  // Asks the database for the highest stored seq of `author` in `log`, so a test sees what was
  // really written and not what a message claimed.
  std::uint64_t stored_seq(const LogId& log, const Id32& author) {
    return node_->read([&](const Meta& m) { return *m.db()->op_max_seq(log.to_bytes(), author); });
  }

  TestDevice peer_{2, "peer"};
  std::unique_ptr<Meta> peer_meta_;
  // Optional because a session can be registered only once SetUp has made the node.
  std::optional<PeerEnd> p_;
};

// ---- heads ----

TEST_F(HandleTest, HeadsAskForWhatIsMissingZarnLogFirst) {
  const Id16 c = shared_container();
  // The peer is now ahead in two logs: three puts in the container log and, from the next
  // statement, one more operation in the zarn log. The node has seen none of them.
  peer_puts(c, 3);
  ASSERT_TRUE(peer_meta_->create_container("theirs").has_value());  // a zarn operation of the peer's
  drained(*p_);
  // Equal to what is stored: nothing asked.
  auto own = node_->read([](const Meta& m) { return *m.summary(); });
  // These are the node's own heads sent back to it, so every author's seq matches and there is
  // nothing to want.
  ASSERT_TRUE(from_peer(heads_message(own)));
  EXPECT_TRUE(drained(*p_).empty());

  // The container log listed first, the zarn log second: the zarn want still comes first.
  auto theirs = *peer_meta_->summary();
  std::reverse(theirs.begin(), theirs.end());
  ASSERT_TRUE(from_peer(heads_message(theirs)));
  const auto wants = of_kind<vz_net::SyncWant>(drained(*p_));
  ASSERT_EQ(wants.size(), 2u);
  EXPECT_EQ(wants[0].log, LogId::zarn());
  EXPECT_EQ(wants[0].author, peer_.id());
  // The node already holds the peer's zarn log up to some seq and asks from the one after it. In
  // the container log it holds nothing of the peer's, hence the want from 1 below.
  EXPECT_EQ(wants[0].from_seq, stored_seq(LogId::zarn(), peer_.id()) + 1);
  EXPECT_EQ(wants[1].log, LogId::container(c));
  EXPECT_EQ(wants[1].from_seq, 1u);
}

TEST_F(HandleTest, HeadsShowingOwnLogAheadRaiseTheFloorAndAskForIt) {
  const std::uint64_t ours = stored_seq(LogId::zarn(), me_.id());
  EXPECT_FALSE(node_->read([](const Meta& m) { return m.is_catching_up().value(); }));
  // The peer claims to have five more operations by this very node than the node has stored. With
  // 4 stored, the heads say 9 and the want must start at 5.
  vz_meta::Summary heads{{LogId::zarn(), {{me_.id(), ours + 5}}}};
  ASSERT_TRUE(from_peer(heads_message(heads)));
  const auto wants = of_kind<vz_net::SyncWant>(drained(*p_));
  ASSERT_EQ(wants.size(), 1u);
  EXPECT_EQ(wants[0].author, me_.id());
  EXPECT_EQ(wants[0].from_seq, ours + 1);
  // The claim alone puts the node into catching up, before any of the missing operations has
  // arrived. The same check was false above.
  EXPECT_TRUE(node_->read([](const Meta& m) { return m.is_catching_up().value(); }));
}

// ---- wants ----

class WantTest : public HandleTest {
 protected:
  // Stores `n` stand-in envelopes of `size` bytes for (c's log, author) at seqs 1..n: serving a
  // want reads the stored bytes and never decodes them.
  void store_fakes(const Id16& c, const Id32& author, int n, std::size_t size) {
    const Bytes key = LogId::container(c).to_bytes();
    // The rows go directly into the table, past the engine's ingest, which would have to decode
    // them. That is why these helpers suit wants and not tests of applying operations.
    node_->read([&](const Meta& m) {
      for (int i = 1; i <= n; ++i) {
        Bytes env(size, static_cast<std::uint8_t>(i));
        Id32 op_id{};
        op_id[0] = static_cast<std::uint8_t>(i);
        // The second byte keeps the operation ids distinct beyond 255: 1 gives (1, 0) and 257
        // gives (1, 1). The fill byte of the envelope has no such help and repeats every 256.
        op_id[1] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(m.db()->op_insert(key, author, static_cast<std::uint64_t>(i), op_id, 1, env).has_value());
      }
    });
  }

  // The number of envelopes in each ops message, in the order sent, which shows where the node cut
  // the log.
  static std::vector<std::size_t> batch_sizes(const std::vector<SyncMsg>& msgs) {
    std::vector<std::size_t> out;
    for (const auto& ops : of_kind<vz_net::SyncOps>(msgs)) out.push_back(ops.envelopes.size());
    return out;
  }
};

TEST_F(WantTest, ServesPagesOf256AndNothingPastTheEnd) {
  const Id16 c = shared_container();
  const TestDevice author(7);
  store_fakes(c, author.id(), 600, 40);
  drained(*p_);
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::container(c), author.id(), 1}}));
  const auto msgs = drained(*p_);
  // 600 envelopes of 40 bytes are far below the size limit, so only the page length cuts them: 256
  // + 256 + 88 = 600.
  EXPECT_EQ(batch_sizes(msgs), (std::vector<std::size_t>{256, 256, 88}));
  // In seq order, each message naming the log.
  std::vector<Bytes> all;
  for (const auto& ops : of_kind<vz_net::SyncOps>(msgs)) {
    EXPECT_EQ(ops.log, LogId::container(c));
    all.insert(all.end(), ops.envelopes.begin(), ops.envelopes.end());
  }
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(all[0][0], 1);
  // The fill byte is the seq modulo 256, so the last envelope carries 600 - 512 = 88.
  EXPECT_EQ(all[599][0], static_cast<std::uint8_t>(600));

  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::container(c), author.id(), 601}}));
  // The largest possible seq, where adding a page length to find the end of the range would wrap
  // round to low seqs. Like 601, one past the end, it must yield no message at all, not an empty
  // one.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::container(c), author.id(), ~0ull}}));
  EXPECT_TRUE(drained(*p_).empty());
}

TEST_F(WantTest, CutsAPageIntoMessagesOfAtMost4MiB) {
  const Id16 c = shared_container();
  const TestDevice author(7);
  store_fakes(c, author.id(), 256, 20'000);
  drained(*p_);
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::container(c), author.id(), 1}}));
  // 4 MiB is 4,194,304 bytes. 209 envelopes of 20,000 bytes take 4,180,000 and a 210th would make
  // 4,200,000, so the first message stops at 209 and the other 47 of the page follow.
  EXPECT_EQ(batch_sizes(drained(*p_)), (std::vector<std::size_t>{209, 47}));
}

TEST_F(WantTest, ContainerLogsAreServedOnlyToGrantHolders) {
  Id16 hidden{};
  // No grant is given here. The peer is an Admin of the zarn, so the test also shows that the role
  // alone does not open a container's log.
  write_ok([&](Meta& m) -> vz::Result<void, vz_meta::MetaError> {
    VZ_TRY_ASSIGN(auto made, m.create_container("private"));
    hidden = made.first;
    return testing::done(m.author_file(hidden, mt::put_op(mt::file_id(1), std::nullopt, "secret.txt")));
  });
  drained(*p_);
  // The refusal is silent: handling succeeds and nothing is queued, so the asker gets neither
  // operations nor an error.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::container(hidden), me_.id(), 1}}));
  EXPECT_TRUE(drained(*p_).empty());
  // The session goes on: the zarn log is still served.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncWant{LogId::zarn(), me_.id(), 1}}));
  EXPECT_FALSE(of_kind<vz_net::SyncOps>(drained(*p_)).empty());
  // And heads never name the hidden log.
  node_->announce();
  for (const auto& heads : of_kind<vz_net::SyncHeads>(drained(*p_))) {
    for (const auto& l : heads.logs) EXPECT_NE(l.log, LogId::container(hidden));
  }
}

// ---- ops ----

TEST_F(HandleTest, AGapAppliesWhatCameBeforeAndAsksOncePerAuthor) {
  const Id16 c = shared_container();
  const auto envs = peer_puts(c, 5);
  drained(*p_);
  auto events = node_->subscribe();
  // seq 1, then 3, 4 and 5: 2 is missing.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), {envs[0], envs[2], envs[3], envs[4]}}}));
  // Seq 3 does not follow 1, so 3, 4 and 5 are left unstored. Each of them is past the gap, yet a
  // single want from 2 goes out for the author.
  EXPECT_EQ(stored_seq(LogId::container(c), peer_.id()), 1u);
  const auto wants = of_kind<vz_net::SyncWant>(drained(*p_));
  ASSERT_EQ(wants.size(), 1u);
  EXPECT_EQ(wants[0].log, LogId::container(c));
  EXPECT_EQ(wants[0].author, peer_.id());
  EXPECT_EQ(wants[0].from_seq, 2u);
  const auto changed = events_from<Event::FilesChanged>(events);
  ASSERT_EQ(changed.size(), 1u);
  // Only the put at seq 1 was applied, and peer_puts numbers its files from 0.
  EXPECT_EQ(changed[0].files, std::vector<Id16>{mt::file_id(0)});

  // The rest in order: all applied, no more wants.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), {envs[1], envs[2], envs[3], envs[4]}}}));
  EXPECT_EQ(stored_seq(LogId::container(c), peer_.id()), 5u);
  EXPECT_TRUE(of_kind<vz_net::SyncWant>(drained(*p_)).empty());
}

TEST_F(HandleTest, OnlyDuplicatesCauseNoAnnounceEventOrWake) {
  const Id16 c = shared_container();
  const auto envs = peer_puts(c, 2);
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), envs}}));
  drained(*p_);
  const TestDevice other(3, "other");
  add_device(other);
  PeerEnd o = connect(other);
  drained(*p_);
  testing::drain<SyncMsg>(o.rx);
  // Takes any wake-up left over from the setup; otherwise the last check would see that one and
  // blame the duplicates. Subscribing after this keeps the setup's events out in the same way.
  wake_pending(*node_);
  auto events = node_->subscribe();
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), envs}}));
  EXPECT_TRUE(testing::drain<Event>(events).empty());
  EXPECT_TRUE(testing::drain<SyncMsg>(o.rx).empty()) << "duplicates were announced";
  EXPECT_TRUE(drained(*p_).empty());
  EXPECT_FALSE(wake_pending(*node_));
}

TEST_F(HandleTest, AForkOfAnotherDeviceIsReportedAndItsRemovalPassedOn) {
  const Id16 c = shared_container();
  const TestDevice other(3, "other");
  add_device(other);
  PeerEnd o = connect(other);
  const auto envs = peer_puts(c, 1);
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), envs}}));
  // Another operation at the same place, properly signed by the peer.
  auto env = *vz_meta::OpEnvelope::from_bytes(envs[0]);
  // Author, seq and log stay the same while the clock value differs, so this is a second,
  // different operation at seq 1. It is signed anew below because the old signature would not
  // cover the change.
  env.hlc = vz_meta::Hlc(env.hlc.value() + 1);
  const auto forked = vz_meta::OpEnvelope::finish(env.header(), env.body, peer_.identity.seed);
  testing::drain<SyncMsg>(o.rx);
  auto events = node_->subscribe();
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::container(c), {forked.to_bytes()}}}));

  // Drained once into a vector, since both the fork and the state change are looked for in the
  // same batch.
  const auto seen = testing::drain<Event>(events);
  const auto forks = testing::events_of_kind<Event::LogFork>(seen);
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].device, peer_.id());
  const auto lines = node_->activity();
  ASSERT_FALSE(lines.empty());
  // The activity line names the device by the first 4 bytes of its id, which is 8 hex digits.
  EXPECT_EQ(lines.back().text, "log fork detected for device " + vz::to_hex(std::span(peer_.id()).first(4)));
  // The report removed the forked device: its session ends and the others hear of it at once.
  EXPECT_FALSE(node_->read([&](const Meta& m) { return m.state().active_device(peer_.id()) != nullptr; }));
  EXPECT_EQ(node_->connected_peers(), std::vector<Id32>{other.id()});
  EXPECT_EQ(testing::events_of_kind<Event::StateChanged>(seen).size(), 1u);
  EXPECT_FALSE(of_kind<vz_net::SyncHeads>(testing::drain<SyncMsg>(o.rx)).empty());
}

TEST_F(HandleTest, ARemovalFromTheSenderPrunesStateChangesAnnouncesAndResendsHeads) {
  const TestDevice other(3, "other"), leaving(4, "leaving");
  add_device(other);
  add_device(leaving);
  // The peer's engine must know both new devices before it can author the removal of one of them.
  node_->read([&](const Meta& m) { sync(*peer_meta_, m); });
  PeerEnd o = connect(other), l = connect(leaving);
  const std::uint64_t before = stored_seq(LogId::zarn(), peer_.id());
  ASSERT_TRUE(peer_meta_->remove_device(leaving.id()).has_value());
  // Reading from before + 1 takes just what the peer authored since the node last had its log,
  // which is the removal. The raw page is then sent as the message's envelopes.
  auto page = *peer_meta_->db()->ops_range(LogId::zarn().to_bytes(), peer_.id(), before + 1, 256);
  ASSERT_FALSE(page.empty());
  drained(*p_);
  testing::drain<SyncMsg>(o.rx);
  auto events = node_->subscribe();
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncOps{LogId::zarn(), page}}));

  const auto seen = testing::drain<Event>(events);
  const auto gone = testing::events_of_kind<Event::PeerChanged>(seen);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].device, leaving.id());
  EXPECT_FALSE(gone[0].connected);
  EXPECT_EQ(testing::events_of_kind<Event::StateChanged>(seen).size(), 1u);
  auto peers = node_->connected_peers();
  std::vector<Id32> staying{peer_.id(), other.id()};
  // Both lists are sorted so that the comparison does not depend on the order in which the node
  // lists its peers.
  std::sort(peers.begin(), peers.end());
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(peers, staying);
  EXPECT_FALSE(of_kind<vz_net::SyncHeads>(testing::drain<SyncMsg>(o.rx)).empty()) << "the others were not told";
  EXPECT_FALSE(of_kind<vz_net::SyncHeads>(drained(*p_)).empty()) << "the sender was not told its heads again";
}

// ---- replica states ----

TEST_F(HandleTest, ANewerReplicaStateIsKeptStoredAndPassedOnAnEqualOneIsNot) {
  const Id16 c = shared_container();
  const TestDevice other(3, "other");
  add_device(other);
  PeerEnd o = connect(other);
  drained(*p_);
  testing::drain<SyncMsg>(o.rx);
  auto events = node_->subscribe();

  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncReplica{replica_of(peer_, c, 10)}}));
  EXPECT_EQ(of_kind<vz_net::SyncReplica>(testing::drain<SyncMsg>(o.rx)).size(), 1u);
  EXPECT_TRUE(drained(*p_).empty()) << "the sender got its own state back";
  EXPECT_EQ(events_from<Event::HealthChanged>(events).size(), 1u);
  // accept_replica keeps the state in memory even when the write to the table fails, so the table
  // has to be read separately to show that it was stored.
  const auto stored = node_->read([](const Meta& m) {
    return *m.db()->with([](vz_store::Conn& conn) { return vz_store::replica_states_all(conn); });
  });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], vz_meta::encode_to_vec(replica_of(peer_, c, 10)));

  // The same hlc again, or an older one: neither kept nor passed on.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncReplica{replica_of(peer_, c, 10)}}));
  // accept_replica turns down a state whose hlc is not above the one held for the same store and
  // container: 10 is not above 10, nor is 9. Handling still succeeds, so the sender's session is
  // not ended for it.
  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncReplica{replica_of(peer_, c, 9)}}));
  EXPECT_TRUE(testing::drain<SyncMsg>(o.rx).empty());
  EXPECT_TRUE(events_from<Event::HealthChanged>(events).empty());

  ASSERT_TRUE(from_peer(SyncMsg{vz_net::SyncReplica{replica_of(peer_, c, 11)}}));
  EXPECT_EQ(of_kind<vz_net::SyncReplica>(testing::drain<SyncMsg>(o.rx)).size(), 1u);
  // The state is held under the pair of store and container, so hlc 11 replaces hlc 10 there.
  EXPECT_EQ(node_->replica_states().at({vz_meta::builtin_store_id(peer_.id()), c}).state.hlc, vz_meta::Hlc(11));
}

// ---- after a container change ----

TEST_F(HandleTest, AfterContainerChangeReportsConflictsThenTheChangedFiles) {
  const Id16 c = shared_container();
  auto events = node_->subscribe();
  // An empty list returns before any event, so callers need not check for it themselves.
  node_->after_container_change(c, {});
  EXPECT_TRUE(testing::drain<Event>(events).empty());

  // Two puts of one file from two devices, neither knowing the other: a conflict.
  const Id16 f1 = mt::file_id(1), f2 = mt::file_id(2);
  write_ok([&](Meta& m) { return testing::done(m.author_file(c, mt::put_op(f1, std::nullopt, "mine.txt"))); });
  write_ok([&](Meta& m) { return testing::done(m.author_file(c, mt::put_op(f2, std::nullopt, "plain.txt"))); });
  // The peer's engine has not been synced since the node wrote f1, so its put cannot refer to the
  // node's. f2 is written by the node alone and stays free of conflict.
  auto theirs = peer_meta_->author_file(c, mt::put_op(f1, std::nullopt, "theirs.txt"));
  ASSERT_TRUE(theirs.has_value());
  // Ingested straight into the engine and not through handle(), so the explicit call below is what
  // reports the change. The drain after it drops whatever these writes emitted.
  write_ok([&](Meta& m) { return testing::done(m.ingest(theirs->envelope.to_bytes())); });
  testing::drain<Event>(events);

  node_->after_container_change(c, {f1, f2});
  const auto seen = testing::drain<Event>(events);
  // One conflict for f1 and one change for the whole list. The conflict comes first, and f1 is
  // still listed among the changed files.
  ASSERT_EQ(seen.size(), 2u);
  const auto* conflict = seen[0].get_if<Event::ConflictDetected>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->file, f1);
  const auto* changed = seen[1].get_if<Event::FilesChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->files, (std::vector<Id16>{f1, f2}));
}

}  // namespace
}  // namespace vz_sync
