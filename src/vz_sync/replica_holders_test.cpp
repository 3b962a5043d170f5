// Copy counting on real stores: each case arranges the zarn settings, the replica states and the
// local chunks of a fresh node, then checks which stores the view lists, counts or lets drop.
#include <algorithm>

#include "vz_sync/fetch.hpp"
#include "vz_sync/replica_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ReplicaTest;
using testing::TestDevice;
using vz_meta::HistoryPolicy;
using vz_meta::Mode;

// CountCase holds callbacks that take the fixture, and the fixture hands out a vector of
// CountCase, so one of the two has to be declared ahead.
class CopyCountTest;

// One case: what to arrange on a fresh node, then what the view must say.
struct CountCase {
  // Becomes the test's name suffix through the generator at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  // Runs before the view is handed out. It may move the clock, so the order of its steps decides
  // how old each state is.
  std::function<void(CopyCountTest&)> arrange;
  std::function<void(CopyCountTest&, const Holders&)> check;
};

class CopyCountTest : public ReplicaTest {
 public:
  // The table is a static member because gtest asks for it before any fixture object exists, and
  // because lambdas written inside a member may use the protected parts of the fixture.
  static const std::vector<CountCase>& cases();

 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    set_settings(mine(), Mode::Pinned);
    set_settings(theirs(), Mode::Pinned);
    // The moment the stores' obligations changed. The grace cases place the clock relative to it,
    // at one ms less or one ms more than 3,600,000 ms later.
    changed_ms_ = now();
    // The second put builds on old_, which leaves the file with one history version and one head.
    // The checks ask about old_ with a last argument of false and about head_ with true.
    old_ = put(file_, "a.txt", "the first text", std::nullopt, true);
    head_ = put(file_, "a.txt", "the second text", old_, true);
  }

  // The stores in eligible (ascending id) order, each with its kind.
  static std::vector<std::pair<Id16, CopyKind>> sorted(std::vector<std::pair<Id16, CopyKind>> v) {
    // Pairs compare by id first, so a case can write its expected stores in either order without
    // knowing which id is smaller.
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<Id16> sorted(std::vector<Id16> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // A fresh state of the peer's store, pinned and complete, made `age` ms before now.
  static void peer_state(CopyCountTest& t, std::uint64_t age, Mode mode = Mode::Pinned) {
    // The age counts from the clock at the time of the call, so a later clock_.set makes the state
    // older. The subtraction is unsigned: age must not exceed now().
    auto s = t.state_of(t.theirs(), t.peer_, t.now() - age);
    // The mode goes into the state alone. The zarn setting stays as SetUp left it, so the two can
    // be made to disagree.
    s.mode = mode;
    t.accept(s, t.peer_);
  }

  // The container keeps `container_policy`; the peer's store keeps 5 versions, says so in its
  // state and holds everything.
  static void peer_keeps_five(CopyCountTest& t, HistoryPolicy container_policy) {
    t.update_container([&](auto& u) { u.history = container_policy; });
    // The setting and the state both say 5, so the outcome turns only on 5 against the container's
    // policy.
    t.set_settings(t.theirs(), std::nullopt, HistoryPolicy{5, std::nullopt});
    auto s = t.state_of(t.theirs(), t.peer_, t.now());
    s.history = HistoryPolicy{5, std::nullopt};
    t.accept(s, t.peer_);
  }

  const Id16 file_ = vz_meta::meta_test::file_id(1);
  Id32 old_{}, head_{};
  std::uint64_t changed_ms_ = 0;
  // Only an identity at first: it is no device of the zarn until a test adds it.
  TestDevice third_{3, "third"};
};

// The parameter is added in a class of its own so that the TEST_F cases below can use
// CopyCountTest without one.
class CopyCountCases : public CopyCountTest, public ::testing::WithParamInterface<CountCase> {};

using Copies = std::vector<std::pair<Id16, CopyKind>>;

const std::vector<CountCase>& CopyCountTest::cases() {
  static const std::vector<CountCase> cases{
      {"RemoteStateExactlyAtThePresumedLostWindowIsStillCounted",
       [](CopyCountTest& t) { peer_state(t, 30 * kDayMs); },
       [](CopyCountTest& t, const Holders& h) {
         // The window is inclusive: an age of exactly 30 days still gives a durable copy.
         EXPECT_EQ(h.copies(t.c_, t.head_), t.sorted(Copies{{t.mine(), CopyKind::Durable}, {t.theirs(), CopyKind::Durable}}));
         // The empty third argument leaves no store out. The drop cases pass the store that wants
         // to drop, which then is not among the results.
         EXPECT_EQ(h.durable(t.c_, t.head_, std::nullopt, true), t.sorted({t.mine(), t.theirs()}));
       }},
      {"RemoteStateOneMsOlderIsUnconfirmedAndNotCounted",
       [](CopyCountTest& t) { peer_state(t, 30 * kDayMs + 1); },
       [](CopyCountTest& t, const Holders& h) {
         // One ms past the window the copy stays listed, with a weaker kind, but durable no longer
         // returns it.
         EXPECT_EQ(h.copies(t.c_, t.head_), t.sorted(Copies{{t.mine(), CopyKind::Durable}, {t.theirs(), CopyKind::Unconfirmed}}));
         EXPECT_EQ(h.durable(t.c_, t.head_, std::nullopt, true), std::vector<Id16>{t.mine()});
       }},
      {"LocalStoreMissingAChunkIsNotListedWhateverItsOwnStateSays",
       [](CopyCountTest& t) {
         // One absent chunk is enough: the store then no longer has the version.
         ASSERT_TRUE(t.node_->primary()->mark_absent(t.c_, t.refs_of(t.head_).front().id));
         t.accept(t.state_of(t.mine(), t.me_, t.now()), t.me_);  // says complete
       },
       [](CopyCountTest& t, const Holders& h) {
         // The answer comes from the chunks on disk, not from the state accepted above. No state
         // of the peer exists in this case, so both lists below end up empty.
         EXPECT_EQ(h.local_has(t.mine(), t.c_, t.head_), std::optional<bool>(false));
         EXPECT_TRUE(h.copies(t.c_, t.head_).empty());
         EXPECT_TRUE(h.durable(t.c_, t.head_, std::nullopt, true).empty());
       }},
      {"LocalOnlineStoreIsCached",
       [](CopyCountTest& t) { t.set_settings(t.mine(), Mode::Online); },
       [](CopyCountTest& t, const Holders& h) {
         // A cached copy is listed, yet it never counts as durable.
         EXPECT_EQ(h.copies(t.c_, t.head_), Copies({{t.mine(), CopyKind::Cached}}));
         EXPECT_TRUE(h.durable(t.c_, t.head_, std::nullopt, true).empty());
       }},
      {"RemoteStatePublishedAsOnlineIsCachedThoughTheZarnNowSaysPinned",
       [](CopyCountTest& t) { peer_state(t, 0, Mode::Online); },
       [](CopyCountTest& t, const Holders& h) {
         // The mode in the published state decides for a remote store, even though SetUp pinned it
         // in the zarn.
         EXPECT_EQ(h.copies(t.c_, t.head_), t.sorted(Copies{{t.mine(), CopyKind::Durable}, {t.theirs(), CopyKind::Cached}}));
         EXPECT_EQ(h.durable(t.c_, t.head_, std::nullopt, true), std::vector<Id16>{t.mine()});
       }},
      {"HistoryKeptByFiveDoesNotCountAgainstTen",
       [](CopyCountTest& t) { peer_keeps_five(t, HistoryPolicy{10, std::nullopt}); },
       [](CopyCountTest& t, const Holders& h) {
         // The state claims to hold everything, but a store that keeps 5 versions gives no promise
         // for a container that wants 10, so its copy of a history version is left out.
         EXPECT_EQ(h.durable(t.c_, t.old_, std::nullopt, false), std::vector<Id16>{t.mine()});
         // As a head its history policy plays no part.
         EXPECT_EQ(h.durable(t.c_, t.head_, std::nullopt, true), t.sorted({t.mine(), t.theirs()}));
       }},
      {"HistoryKeptByFiveDoesNotCountAgainstNoLimit",
       [](CopyCountTest& t) { peer_keeps_five(t, HistoryPolicy{std::nullopt, std::nullopt}); },
       [](CopyCountTest& t, const Holders& h) {
         // No limit asks for more than any number does, so 5 falls short here too.
         EXPECT_EQ(h.durable(t.c_, t.old_, std::nullopt, false), std::vector<Id16>{t.mine()});
       }},
      {"HistoryKeptByFiveCountsAgainstThree",
       [](CopyCountTest& t) { peer_keeps_five(t, HistoryPolicy{3, std::nullopt}); },
       [](CopyCountTest& t, const Holders& h) {
         // Keeping 5 covers a demand for 3, so the same state now counts for the history version.
         EXPECT_EQ(h.durable(t.c_, t.old_, std::nullopt, false), t.sorted({t.mine(), t.theirs()}));
       }},
      {"BuiltInStoreOfARemovedDeviceIsNeitherListedNorCounted",
       [](CopyCountTest& t) {
         t.add_device(t.third_);
         const Id16 store = vz_meta::builtin_store_id(t.third_.id());
         t.write_ok([&](vz_meta::Meta& m) { return m.grant_as(nullptr, t.c_, t.third_.id()); });
         t.set_settings(store, Mode::Pinned);
         t.accept(t.state_of(store, t.third_, t.now()), t.third_);
         // Removal comes last: the device has to be a member with a grant while its settings and
         // its state go in.
         t.write_ok([&](vz_meta::Meta& m) { return m.remove_device(t.third_.id()); });
       },
       [](CopyCountTest& t, const Holders& h) {
         const Id16 store = vz_meta::builtin_store_id(t.third_.id());
         ASSERT_NE(h.state_of(store, t.c_), nullptr);  // its state is still known
         for (const auto& [s, kind] : h.copies(t.c_, t.head_)) EXPECT_NE(s, store);
         EXPECT_EQ(h.durable(t.c_, t.head_, std::nullopt, true), std::vector<Id16>{t.mine()});
       }},
      {"MayDropIsFalseInsideTheGracePeriodAfterAChangeOfObligations",
       [](CopyCountTest& t) {
         // With a target of one, the peer's copy alone would be enough, so only the grace period
         // can make may_drop false.
         t.update_container([](auto& u) { u.target_copies = 1; });
         t.clock_.set(t.changed_ms_ + 1);
         peer_state(t, 0);  // made after the change: it counts
         // 3,599,999 ms after the change, one ms short of the end of the grace period.
         t.clock_.set(t.changed_ms_ + 3'600'000 - 1);
       },
       [](CopyCountTest& t, const Holders& h) {
         EXPECT_EQ(h.durable(t.c_, t.head_, t.mine(), true), std::vector<Id16>{t.theirs()});
         EXPECT_FALSE(h.may_drop(t.mine(), t.c_, t.head_, true));
       }},
      {"MayDropCountsOnlyStatesMadeAfterTheChange",
       [](CopyCountTest& t) {
         t.update_container([](auto& u) { u.target_copies = 1; });
         peer_state(t, 10'000);  // made before the store's obligations last changed
         // The grace period is over, so what blocks the drop is the age of the peer's state, not
         // the clock.
         t.clock_.set(t.changed_ms_ + 3'600'000 + 1);
       },
       [](CopyCountTest& t, const Holders& h) {
         // When a store is named, states made before its obligations changed are left out. The
         // state is only about an hour old, far inside the 30 days that the first case still
         // counts.
         EXPECT_TRUE(h.durable(t.c_, t.head_, t.mine(), true).empty());
         EXPECT_FALSE(h.may_drop(t.mine(), t.c_, t.head_, true));
         EXPECT_TRUE(h.may_drop(t.mine(), testing::container_id(0x77), t.head_, true));  // unknown container
       }},
      {"MayDropOnceANewerStateMeetsTheTargets",
       [](CopyCountTest& t) {
         t.update_container([](auto& u) { u.target_copies = 1; });
         // The clock moves before the state is made, which puts the state after the change. In the
         // reverse order the state would carry the earlier time.
         t.clock_.set(t.changed_ms_ + 3'600'000 + 1);
         peer_state(t, 0);
       },
       [](CopyCountTest& t, const Holders& h) { EXPECT_TRUE(h.may_drop(t.mine(), t.c_, t.head_, true)); }},
      {"TwoStoresWithoutALocationCountAsOne",
       [](CopyCountTest& t) {
         t.update_container([](auto& u) { u.target_locations = 2; });
         const Id16 usb = t.add_removable(0x01, "usb");
         t.set_settings(usb, Mode::Pinned);
         t.clock_.set(t.changed_ms_ + 3'600'000 + 1);
         peer_state(t, 0);
         // The removable store hangs on this node, so its state is made and signed by this device,
         // not by the peer.
         t.accept(t.state_of(usb, t.me_, t.now()), t.me_);
       },
       [](CopyCountTest& t, const Holders& h) {
         // The check cannot see the local variables of arrange, so it rebuilds the id:
         // add_removable(0x01, ...) gives an id filled with that byte.
         Id16 usb{};
         usb.fill(0x01);
         const auto others = h.durable(t.c_, t.head_, t.mine(), true);
         EXPECT_EQ(others, t.sorted({usb, t.theirs()}));
         // Two durable copies remain, but neither store has a location and they share one, so 1 is
         // below the target of 2.
         EXPECT_EQ(h.distinct_locations(others), 1u);
         EXPECT_FALSE(h.may_drop(t.mine(), t.c_, t.head_, true));
       }},
      {"AStoreInALocationOfItsOwnMakesASecondLocation",
       [](CopyCountTest& t) {
         t.update_container([](auto& u) { u.target_locations = 2; });
         const Id16 usb = t.add_removable(0x01, "usb");
         Id16 home{};
         home.fill(0xA0);
         // The location is added first, then the store is placed in it. The peer's store still has
         // none, which makes two distinct locations.
         t.zarn_op(vz_meta::ZarnOp::AddLocation{home, "home"});
         vz_meta::ZarnOp::UpdateStore u;
         u.id = usb;
         u.location = std::optional<Id16>(home);
         t.zarn_op(u);
         t.set_settings(usb, Mode::Pinned);
         t.clock_.set(t.changed_ms_ + 3'600'000 + 1);
         peer_state(t, 0);
         t.accept(t.state_of(usb, t.me_, t.now()), t.me_);
       },
       [](CopyCountTest& t, const Holders& h) { EXPECT_TRUE(h.may_drop(t.mine(), t.c_, t.head_, true)); }},
  };
  return cases;
}

TEST_P(CopyCountCases, Holds) {
  const CountCase& c = GetParam();
  c.arrange(*this);
  with_holders([&](const Holders& h) {
    c.check(*this, h);
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Table, CopyCountCases, ::testing::ValuesIn(CopyCountTest::cases()),
                         [](const ::testing::TestParamInfo<CountCase>& i) { return i.param.name; });

// The state's own answer, on the node's real fold: a version beyond the state's log seqs is not
// held whatever `complete` says; an extra file is held whatever the policy says.
TEST_F(CopyCountTest, StoreHasFollowsTheSeqsAndTheExtraFiles) {
  auto s = state_of(theirs(), peer_, now());
  with_fold([&](const vz_meta::ContainerFold& fold) {
    const vz_meta::Version& head = *fold.version(head_);
    const vz_meta::Version& old = *fold.version(old_);
    EXPECT_TRUE(store_has(s, fold, head));
    EXPECT_TRUE(store_has(s, fold, old));
    auto behind = s;
    // Every author's seq drops to one below the head's. If the head had seq 8, each entry would
    // become 7: the head is out of reach, the earlier version is not.
    for (auto& [author, seq] : behind.log_seqs) seq = head.seq - 1;
    EXPECT_FALSE(store_has(behind, fold, head));  // the host had not received it
    EXPECT_TRUE(store_has(behind, fold, old));    // a head when the state was made
    auto short_history = s;
    // Zero versions means that no history is kept, so old_ is not held although the state is
    // complete.
    short_history.history = HistoryPolicy{0, std::nullopt};
    EXPECT_FALSE(store_has(short_history, fold, old));
    short_history.extra_files = {{file_, old_}};
    EXPECT_TRUE(store_has(short_history, fold, old));
    auto incomplete = s;
    // The seqs still cover the head, but without `complete` they prove nothing about the chunks.
    incomplete.complete = false;
    EXPECT_FALSE(store_has(incomplete, fold, head));
    return 0;
  });
}

// The peers to ask for a version's chunks: those whose store's state shows the version first,
// each group in session order.
TEST_F(CopyCountTest, SourcesListTheHoldersOfAVersionFirst) {
  zarn_op(vz_meta::ZarnOp::AddDevice{third_.info, vz_meta::Role::Member});
  write_ok([&](vz_meta::Meta& m) { return m.grant_as(nullptr, c_, third_.id()); });
  // Both sessions share one channel. The test reads no message from it; the peers only have to be
  // registered as connected.
  auto [tx, rx] = vz::unbounded_channel<vz_net::SyncMsg>();
  for (const TestDevice* d : {&peer_, &third_}) node_->peer_book().register_session(d->id(), tx, false, now(), 0);
  // The order is read from the node, not assumed, because the expected lists are built from it.
  const std::vector<Id32> session_order = node_->connected_peers();
  ASSERT_EQ(session_order.size(), 2u);
  // The peer listed last in session order holds the version: it moves ahead.
  const TestDevice& holder = session_order.back() == peer_.id() ? peer_ : third_;
  const Id16 holder_store = vz_meta::builtin_store_id(holder.id());
  set_settings(holder_store, Mode::Pinned);
  // The holder was last, so the ranked order is the reverse of the session order. Had the first
  // peer been the holder, both orders would be equal and the test would show nothing.
  const std::vector<Id32> ranked{session_order.back(), session_order.front()};

  EXPECT_EQ(sources_for(*node_, c_, head_), session_order) << "nobody has published a state yet";
  auto behind = state_of(holder_store, holder, now());
  with_fold([&](const vz_meta::ContainerFold& fold) {
    for (auto& [author, seq] : behind.log_seqs) seq = fold.version(head_)->seq - 1;
    return 0;
  });
  accept(behind, holder);
  EXPECT_EQ(sources_for(*node_, c_, head_), session_order) << "the state predates the version";
  // Made one ms after the state accepted before it, so it is the newer of the two and takes its
  // place.
  accept(state_of(holder_store, holder, now() + 1), holder);
  EXPECT_EQ(sources_for(*node_, c_, head_), ranked);
  // Without a version there is nothing to rank by, although the holder's state is known by now.
  EXPECT_EQ(sources_for(*node_, c_, std::nullopt), session_order);
  EXPECT_EQ(sources_for(*node_, c_, Id32{0x55}), session_order) << "a version the fold does not know";
}

TEST(KeepsHistoryTest, Table) {
  struct Row {
    // p is the policy a store keeps, h the one asked of it. The first value counts versions, the
    // second days, and an empty one sets no limit. Equal limits are enough: 30 days cover 30 but
    // not 31.
    HistoryPolicy p, h;
    bool keeps;
  };
  const std::vector<Row> rows{
      {{5, std::nullopt}, {10, std::nullopt}, false},         {{5, std::nullopt}, {std::nullopt, std::nullopt}, false},
      {{10, std::nullopt}, {5, std::nullopt}, true},          {{std::nullopt, std::nullopt}, {std::nullopt, 3}, true},
      {{std::nullopt, 30}, {std::nullopt, 30}, true},         {{std::nullopt, 30}, {std::nullopt, 31}, false},
      {{std::nullopt, 30}, {std::nullopt, std::nullopt}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(keeps_history(r.p, r.h), r.keeps);
}

}  // namespace
}  // namespace vz_sync
