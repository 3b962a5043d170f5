// Container health and backup lag on a real node: each condition raised by the situation that
// causes it (a missing state, a scrub interval passed, a damaged chunk, a store short of space,
// settings that cannot meet the targets, a store lagging behind), and the warnings they give.
#include "vz_sync/replica_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ReplicaTest;
using vz_meta::HistoryPolicy;
using vz_meta::Mode;

// Declared ahead because the case type and the fixture name each other; a reference in the
// function's signature needs no complete type.
class HealthTest;

// One row of the condition table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct HealthCase {
  std::string name;
  std::function<void(HealthTest&)> arrange;
  // Compared element by element, so the conditions must be listed in the order of the enum's
  // values.
  std::vector<Health> conditions;
};

// A healthy container: two pinned stores (this device's, with its own published state, and the
// peer's), one file held by both.
class HealthTest : public ReplicaTest {
 public:
  // Public because the suite is instantiated from outside the class.
  static const std::vector<HealthCase>& cases();

 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    set_settings(mine(), Mode::Pinned);
    set_settings(theirs(), Mode::Pinned);
    put(file_, "a.txt", "some text", std::nullopt, true);
    // The put above must carry this same clock millisecond: the cases at exactly the limit and one
    // millisecond beyond it measure the lag from that put.
    start_ms_ = now();
  }

  // This device's status record as the retention pass leaves it for a complete pinned store.
  void publish_mine(const std::function<void(StoreStatus&)>& change = {}) {
    StoreStatus s;
    s.mode = Mode::Pinned;
    s.complete = true;
    s.history_complete = true;
    if (change) change(s);
    // Replaces the whole record, so a flag that an earlier step set on it is lost.
    node_->status().with([&](auto& m) { m.insert_or_assign(StoreContainer{mine(), c_}, s); });
    // Must follow the status update, since the published state is made from that record.
    node_->publish_states();
  }
  // Accepts a new state from the peer as if just received; `change` edits it first, so the node
  // sees just the altered form.
  void peer_publishes(const std::function<void(vz_meta::ReplicaState&)>& change = {}) {
    auto s = state_of(theirs(), peer_, now());
    if (change) change(s);
    accept(s, peer_);
  }
  void healthy() {
    publish_mine();
    peer_publishes();
  }
  std::vector<Health> conditions() {
    auto h = node_->container_health(c_);
    EXPECT_TRUE(h.has_value());
    // An empty list cannot pass for a healthy container, because a report carries at least Ok.
    return h ? h->conditions : std::vector<Health>{};
  }
  // The peer's store may lag 10 days; the first change it lacks is the put of the set-up.
  void lagging_peer(std::uint64_t lag_ms) {
    // The limit has to be set through the settings, as a pinned store without one is left out of
    // the lag report.
    set_settings(theirs(), std::nullopt, std::nullopt, nullptr, std::optional<std::uint32_t>(10));
    healthy();
    // Set from the start time rather than advanced, so a test can call this repeatedly without the
    // lags adding up.
    clock_.set(start_ms_ + lag_ms);
  }
  // The peer's store is to be scrubbed daily; `ms` after the set-up nothing has been scrubbed.
  void daily_scrub_then(std::uint64_t ms) {
    zarn_op(vz_meta::ZarnOp::UpdateStore{theirs(), std::nullopt, std::nullopt, 1, std::nullopt});
    // Publishes before the clock moves, so the states belong to the start and the time passed
    // afterwards is what counts.
    healthy();
    clock_.set(start_ms_ + ms);
  }
  // A share of the 10-day limit above: 0.8 gives 8 days, where "due soon" begins.
  std::uint64_t lag_of(double fraction) { return static_cast<std::uint64_t>(fraction * 10 * kDayMs); }

  const Id16 file_ = vz_meta::meta_test::file_id(1);
  std::uint64_t start_ms_ = 0;
};

const std::vector<HealthCase>& HealthTest::cases() {
  // Built on the first call, so registration does not depend on the order in which static objects
  // are set up. The lambdas sit in a member function, which lets them use the fixture's protected
  // helpers.
  static const std::vector<HealthCase> cases{
      {"AllWellIsOkAlone", [](HealthTest& t) { t.healthy(); }, {Health::Ok}},
      {"PinnedStoreWithoutAStateIsSyncing",
       [](HealthTest& t) {
         // With a target of 1 this device's copy is enough, so the file is not under-replicated;
         // being the single known copy, it is still at risk.
         t.update_container([](auto& u) { u.target_copies = 1; });
         t.publish_mine();
       },
       {Health::Syncing, Health::AtRisk}},
      {"IncompleteStateIsSyncing",
       [](HealthTest& t) {
         // The file still counts as durable here: a local store is judged by the chunks it has,
         // not by its completeness flags.
         t.publish_mine([](StoreStatus& s) { s.history_complete = false; });
         t.peer_publishes();
       },
       {Health::Syncing}},
      {"ScrubIntervalPassedSinceAssignmentIsUnverified",
       [](HealthTest& t) { t.daily_scrub_then(kDayMs + 1); },
       {Health::Unverified}},
      {"ScrubIntervalJustReachedIsNotUnverified",
       [](HealthTest& t) { t.daily_scrub_then(kDayMs); },
       {Health::Ok}},
      {"DamagedChunkOfAnyContainerIsIntegrity",
       [](HealthTest& t) {
         // The damage lies in an unrelated container, and is marked before publishing so that the
         // state made by `healthy` reports it.
         ASSERT_TRUE(t.node_->primary()->mark_damaged(testing::container_id(0xEE), Id32{7}, 1));
         t.healthy();
       },
       {Health::Integrity}},
      {"StoreShortOfSpaceIsLowSpace",
       [](HealthTest& t) {
         t.publish_mine([](StoreStatus& s) { s.low_space = true; });
         t.peer_publishes();
       },
       {Health::LowSpace}},
      {"TooFewPinnedStoresIsMisconfigured",
       [](HealthTest& t) {
         // One pinned store is left against a target of two copies, hence both conditions.
         t.set_settings(t.theirs(), Mode::Online);
         t.publish_mine();
         // The peer still holds the file and now counts as a cached copy, which keeps the file
         // from being at risk as well.
         t.peer_publishes([](vz_meta::ReplicaState& s) { s.mode = Mode::Online; });
       },
       {Health::UnderReplicated, Health::Misconfigured}},
      {"NoPinnedStoreKeepingTheHistoryIsMisconfigured",
       [](HealthTest& t) {
         // Both stores must be limited, since one store that keeps the wanted history would be
         // enough to avoid the condition.
         t.set_settings(t.mine(), std::nullopt, HistoryPolicy{std::nullopt, 10});
         t.set_settings(t.theirs(), std::nullopt, HistoryPolicy{std::nullopt, 10});
         t.healthy();
       },
       {Health::Misconfigured}},
      {"LagAt79PercentIsNotReported", [](HealthTest& t) { t.lagging_peer(t.lag_of(0.79)); }, {Health::Ok}},
      {"LagAtTheLimitIsOnlyDueSoon", [](HealthTest& t) { t.lagging_peer(10 * kDayMs); }, {Health::Ok}},
      {"LagBeyondTheLimitIsOverdue", [](HealthTest& t) { t.lagging_peer(10 * kDayMs + 1); }, {Health::BackupOverdue}},
  };
  return cases;
}

// A fixture of its own for the table, so the plain tests below need no parameter and run once.
class HealthCases : public HealthTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthCases, Conditions) {
  GetParam().arrange(*this);
  EXPECT_EQ(conditions(), GetParam().conditions);
}

INSTANTIATE_TEST_SUITE_P(Table, HealthCases, ::testing::ValuesIn(HealthTest::cases()),
                         [](const ::testing::TestParamInfo<HealthCase>& i) { return i.param.name; });

// The flag turns into error text when the state is published, for other devices to read; the local
// status keeps it as a flag and its error stays empty.
TEST_F(HealthTest, LowSpaceShowsInTheStateButNotInTheLocalStatus) {
  publish_mine([](StoreStatus& s) { s.low_space = true; });
  const auto states = node_->replica_states();
  const auto it = states.find(StoreContainer{mine(), c_});
  ASSERT_NE(it, states.end());
  EXPECT_EQ(it->second.state.error, std::optional<std::string>(std::string(kLowSpaceText)));
  const auto rows = node_->local_status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, std::nullopt);
  EXPECT_TRUE(rows[0].low_space);
}

TEST_F(HealthTest, RecordListsFilesAndOverdueStores) {
  // Two days past the limit, so the store appears in the `overdue` list and not just in a warning.
  lagging_peer(12 * kDayMs);
  auto h = node_->container_health(c_);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->name, "docs");
  EXPECT_EQ(h->files, 1u);
  EXPECT_EQ(h->min_copies, 2u);
  // Both copies count as one location, although there are two stores.
  EXPECT_EQ(h->min_locations, 1u);
  ASSERT_EQ(h->overdue.size(), 1u);
  EXPECT_EQ(h->overdue[0].store, theirs());
  EXPECT_EQ(h->overdue[0].store_name, "peer");
  EXPECT_EQ(h->overdue[0].days_behind, 12u);
  EXPECT_EQ(h->overdue[0].limit, 10u);
  EXPECT_EQ(node_->container_health(testing::container_id(0x55)), std::nullopt);
}

TEST_F(HealthTest, BehindReportMarksDueSoonFromEightyPercentToTheLimit) {
  struct Row {
    double fraction;
    std::optional<bool> overdue;  // none: not reported
  };
  // Either side of the lower edge, and the limit itself: 7.9 days is silent, 8 days is due soon,
  // and exactly 10 days is still not overdue.
  for (const Row& r : std::vector<Row>{{0.79, std::nullopt}, {0.8, false}, {1.0, false}}) {
    lagging_peer(lag_of(r.fraction));
    auto report = node_->read([&](const vz_meta::Meta& m) { return node_->behind_report(m, c_); });
    if (!r.overdue) {
      EXPECT_TRUE(report.empty()) << r.fraction;
    } else {
      ASSERT_EQ(report.size(), 1u) << r.fraction;
      EXPECT_EQ(report[0].second, *r.overdue) << r.fraction;
    }
  }
}

TEST_F(HealthTest, WarningsComeOncePerKeyPerDayAndTurnOverdueAtOnce) {
  auto rx = node_->subscribe();
  lagging_peer(lag_of(0.8));
  // Has to come after `lagging_peer`, which replaces this record when it publishes and would clear
  // the flag.
  node_->status().with([&](auto& m) { m[StoreContainer{mine(), c_}].low_space = true; });
  // Draining empties the subscription, so each call reports what came since the one before; a kind
  // that did not occur has no key.
  const auto count = [&]() {
    std::map<std::string, int> n;
    for (const Event& e : testing::drain<Event>(rx)) {
      if (e.get_if<Event::BackupDueSoon>()) ++n["soon"];
      if (e.get_if<Event::BackupOverdue>()) ++n["overdue"];
      if (e.get_if<Event::LowSpace>()) ++n["low"];
    }
    return n;
  };
  count();  // what the set-up sent
  node_->check_warnings();
  EXPECT_EQ(count(), (std::map<std::string, int>{{"soon", 1}, {"low", 1}}));
  node_->check_warnings();
  EXPECT_TRUE(count().empty());
  clock_.set(start_ms_ + 10 * kDayMs + 1);  // overdue now, less than a day after "due soon"
  node_->check_warnings();
  // More than an hour has passed since the first low-space warning, so that one is due again
  // alongside the new overdue key.
  EXPECT_EQ(count(), (std::map<std::string, int>{{"overdue", 1}, {"low", 1}}));
  // One hour on, just the hourly warning repeats; the overdue one waits for its day.
  clock_.set(start_ms_ + 10 * kDayMs + 1 + 3'600'000);
  node_->check_warnings();
  EXPECT_EQ(count(), (std::map<std::string, int>{{"low", 1}}));
  // Exactly one day after the first overdue warning: reaching the interval is enough for a repeat.
  clock_.set(start_ms_ + 11 * kDayMs + 1);
  node_->check_warnings();
  EXPECT_EQ(count(), (std::map<std::string, int>{{"overdue", 1}, {"low", 1}}));
}

}  // namespace
}  // namespace vz_sync
