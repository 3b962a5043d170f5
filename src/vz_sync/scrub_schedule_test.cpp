// When a scrub is due, what the tick starts, and the status of each local store, on a node with an
// injected clock.
#include "vz_sync/scrub_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ScrubTest;

// Moves the injected clock and checks what scrub_due, scrub_status and scrub_if_due make of it. An
// interval counts from the last completed pass or, before there is one, from a first-seen time
// that scrub_due records in the store, so a test that needs a fixed start asks scrub_due once
// before moving the clock. scrub_if_due sets a running flag and leaves the pass itself to the
// test's loop, which run_started drains.
class ScrubSchedule : public ScrubTest {
 protected:
  void set_interval(const Id16& store, std::uint32_t days) {
    vz_meta::ZarnOp::UpdateStore u;
    u.id = store;
    u.scrub_interval_days = days;
    write_ok([&](vz_meta::Meta& m) { return m.author_zarn(vz_meta::ZarnOp{u}); });
  }
  std::optional<Bytes> first_seen(StoreCtx& s) {
    auto v = s.db()->local_get("store_first_seen");
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

TEST_F(ScrubSchedule, DueAfterHalfTheIntervalForFixedStoresAndTheWholeForRemovableOnes) {
  StoreCtx& s = *node_->primary();
  EXPECT_EQ(scrub_interval_days(*node_, s.store_id()), 30u);
  EXPECT_EQ(scrub_interval_days(*node_, testing::container_id(0x42)), 30u);  // unknown to the zarn
  const std::uint64_t t0 = node_->now_ms();
  // Half of 30 days is 1'296'000'000 ms and the whole is 2'592'000'000 ms; the bound itself is not
  // yet due, one millisecond more is. The row at 0 must stay first, since its call records t0 as
  // the first sight.
  const struct {
    std::uint64_t after_ms;
    bool removable;
    bool due;
  } cases[] = {
      {0, false, false},
      {1'296'000'000, false, false},
      {1'296'000'001, false, true},
      {2'592'000'000, true, false},
      {2'592'000'001, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.after_ms) + (c.removable ? " removable" : " fixed"));
    clock_.set(t0 + c.after_ms);
    EXPECT_EQ(scrub_due(*node_, s, c.removable), c.due);
  }
  // Counted from the last completed pass once there is one.
  clock_.set(t0 + 3'000'000'000);
  pass_ok();
  // The first sight is now far more than half an interval back, so a false here shows that the
  // completed pass has become the start.
  EXPECT_FALSE(scrub_due(*node_, s, false));

  // An interval of 0 is kept as 0 and does not fall back to 30: the store is not due in the very
  // millisecond of its last pass, but is due one later.
  set_interval(s.store_id(), 0);
  EXPECT_EQ(scrub_interval_days(*node_, s.store_id()), 0u);
  EXPECT_FALSE(scrub_due(*node_, s, false));
  clock_.set(node_->now_ms() + 1);
  EXPECT_TRUE(scrub_due(*node_, s, false));
}

TEST_F(ScrubSchedule, AFirstSeenValueOfAnotherLengthIsRewritten) {
  StoreCtx& s = *node_->primary();
  ASSERT_TRUE(s.db()->local_set("store_first_seen", std::vector<std::uint8_t>{1, 2, 3, 4}).has_value());
  stored(1);
  // The status takes it as absent (now) and writes nothing.
  clock_.set(node_->now_ms() + 100 * kScrubDayMs);
  EXPECT_FALSE(scrub_status(*node_)[0].overdue);
  // Still four bytes, so asking for the status has not touched the value; the scrub_due call below
  // is what replaces it.
  EXPECT_EQ(first_seen(s)->size(), 4u);
  EXPECT_FALSE(scrub_due(*node_, s, false));
  const std::uint64_t now = node_->now_ms();
  Bytes want(8);
  // Eight bytes, most significant first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) want[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
  EXPECT_EQ(first_seen(s), want);
}

TEST_F(ScrubSchedule, OverdueNeedsPresentChunksAndAWholeInterval) {
  StoreCtx& s = *node_->primary();
  ASSERT_FALSE(scrub_due(*node_, s, false));  // records first sight now
  clock_.set(node_->now_ms() + 30 * kScrubDayMs + 1);
  auto st = scrub_status(*node_);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].overdue) << "a store without present chunks is never overdue";
  // The clock stays put here, so the stored chunk alone turns the status to overdue.
  stored(1);
  st = scrub_status(*node_);
  EXPECT_TRUE(st[0].overdue);
  EXPECT_EQ(st[0].chunks_total, 1u);
  EXPECT_EQ(st[0].interval_days, 30u);
  EXPECT_FALSE(st[0].running);
  EXPECT_FALSE(st[0].paused);
  const nlohmann::json j = to_json(st[0]);
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["overdue"], true);
  EXPECT_TRUE(j["unrepaired"].is_array());
}

TEST_F(ScrubSchedule, TheTickStartsDueFixedStoresOnceAndLeavesRemovableAndPausedOnesAlone) {
  auto removable = attach_store(0x31);
  ASSERT_TRUE(removable);
  StoreCtx& s = *node_->primary();
  stored(1);
  stored(2, 200, removable);
  ASSERT_FALSE(scrub_due(*node_, s, false));
  ASSERT_FALSE(scrub_due(*node_, *removable, true));
  clock_.set(node_->now_ms() + 40 * kScrubDayMs);
  // Shows the removable store is due by time, so its missing pass further down comes from its
  // being removable.
  ASSERT_TRUE(scrub_due(*node_, *removable, true));

  // Paused: nothing starts, overdue as it is.
  scrub_pause(*node_, s.store_id(), true);
  scrub_if_due(node_);
  EXPECT_FALSE(node_->flag(scrub_running_key(s.store_id())));
  scrub_pause(*node_, s.store_id(), false);

  // A pass marked running already is not started twice.
  ASSERT_TRUE(node_->set_flag(scrub_running_key(s.store_id()), true));
  scrub_if_due(node_);
  run_started();
  EXPECT_EQ(times(node_->primary()).second, 0);
  node_->set_flag(scrub_running_key(s.store_id()), false);

  scrub_if_due(node_);
  // Checked before the loop runs: the flag is already set when scrub_if_due returns, and is
  // cleared once the pass ends.
  EXPECT_TRUE(node_->flag(scrub_running_key(s.store_id())));
  EXPECT_FALSE(node_->flag(scrub_running_key(removable->store_id())));
  run_started();
  EXPECT_FALSE(node_->flag(scrub_running_key(s.store_id())));
  const auto [started, completed] = times(node_->primary());
  // The injected clock does not move during the pass, so both times equal the current one exactly.
  EXPECT_EQ(completed, static_cast<std::int64_t>(node_->now_ms()));
  EXPECT_EQ(started, completed);
  EXPECT_EQ(times(removable).second, 0) << "removable stores are scrubbed when their sync ends";
}

}  // namespace
}  // namespace vz_sync
