// Cache eviction and forced drops on a real node: versions written through the node into its
// primary store (a real meta.db), replica states signed by a second device, then what eviction
// or a forced drop leaves of the retained rows, the counts and the chunk files.
#include <set>

#include "vz/hex.hpp"

#include "vz_sync/replica_test_util.hpp"

namespace vz_sync {
namespace {

using testing::ReplicaTest;
using vz_meta::Mode;
namespace mt = vz_meta::meta_test;

// The fixture subscribes to the node's events and moves this device's store in and out of eviction
// by changing its settings. Tests call evict() directly, then compare the retained rows, the
// chunks and the warnings.
class Evict : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    // The base SetUp must have run, since it provides node_; subscribing here lets later warnings
    // reach events_.
    events_.emplace(node_->subscribe());
  }

  // Eviction reads mode and limit from the metadata state, so the change goes in as an operation.
  // A limit of 0 puts a store holding any bytes over it.
  void cache(Mode mode, std::uint64_t limit) {
    vz_meta::ZarnOp::SetStoreSettings s;
    s.store = mine();
    s.container = c_;
    s.mode = mode;
    s.cache_limit_bytes = limit;
    zarn_op(s);
  }

  // Adds the same three parts eviction compares with the limit, so used() - 1 is exactly one byte
  // too little. A failed query fails the test and counts as 0.
  std::uint64_t used() {
    auto b = node_->primary()->db()->chunk_bytes(c_);
    EXPECT_TRUE(b.has_value());
    return b ? b->live + b->history + b->unreferenced : 0;
  }

  std::set<Id32> retained() {
    auto rows = node_->primary()->retained(c_);
    EXPECT_TRUE(rows.has_value());
    std::set<Id32> out;
    if (rows) {
      for (const auto& [v, row] : *rows) out.insert(v);
    }
    return out;
  }

  // Looks at the version's first chunk only, and needs a version with at least one.
  bool holds_chunk_of(const Id32& version) { return node_->primary()->has(c_, refs_of(version).front().id); }

  void evict() {
    auto r = node_->evict_cache(node_->primary(), c_);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Drains the receiver, so a call returns only the warnings since the previous one. Tests rely on
  // this to tell a repeated warning from a suppressed one.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const Event& e : testing::drain<Event>(*events_)) {
      if (const auto* w = e.get_if<Event::SettingsError>()) {
        EXPECT_EQ(w->store, mine());
        out.push_back(w->error);
      }
    }
    return out;
  }

  // A version superseded before it was committed, and its file's head (neither committed).
  std::pair<Id32, Id32> superseded(std::uint8_t n, const std::string& first, const std::string& second) {
    const Id16 file = mt::file_id(n);
    const std::string name = "f" + std::to_string(n);
    const Id32 old = put(file, name, first, std::nullopt, false);
    return {old, put(file, name, second, old, false)};
  }

  // Optional because a receiver can only be had from the node, which SetUp provides.
  std::optional<vz::BroadcastReceiver<Event>> events_;
};

TEST_F(Evict, NothingIsDroppedFromPinnedOrNoneStoresOrACacheAtItsLimit) {
  const auto [old, head] = superseded(1, "the first text", "the second text");
  const std::set<Id32> before = retained();
  ASSERT_EQ(before, (std::set<Id32>{old, head}));
  const std::uint64_t size = used();
  // With limit 0 the first two cases are over the limit, so only the mode check spares them. The
  // Online case has usage equal to its limit, which still counts as within it.
  const struct {
    Mode mode;
    std::uint64_t limit;
  } cases[] = {{Mode::Pinned, 0}, {Mode::None, 0}, {Mode::Online, size}};
  for (const auto& c : cases) {
    cache(c.mode, c.limit);
    evict();
    EXPECT_EQ(retained(), before) << static_cast<int>(c.mode);
    EXPECT_EQ(used(), size);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Evict, LeastRecentlyUsedGoesFirstAndHeadsHeldNowhereElseStayWithAnHourlyWarning) {
  const auto [a_old, a_head] = superseded(1, "a first", "a second");
  const auto [b_old, b_head] = superseded(2, "b first", "b second");
  // b's old version was read longest ago; a's later; the heads just now.
  ASSERT_TRUE(node_->primary()->touch_retained(c_, b_old, 10));
  // The order is now b_old (10), a_old (20), then the heads, whatever order the versions were
  // written in.
  ASSERT_TRUE(node_->primary()->touch_retained(c_, a_old, 20));

  // One byte over: dropping b_old and deleting its chunk is enough, so the usage check ends the
  // loop before a_old. Unreferenced bytes count as usage, so giving back the references alone
  // would not do.
  cache(Mode::Online, used() - 1);
  evict();
  EXPECT_EQ(retained(), (std::set<Id32>{a_old, a_head, b_head}));
  EXPECT_FALSE(holds_chunk_of(b_old));
  EXPECT_TRUE(holds_chunk_of(a_old));
  EXPECT_TRUE(warnings().empty());  // within the limit again

  // No drop can satisfy the limit while the heads stay. The loop takes a_old, is refused both
  // heads and counts them as the 2 files in the warning.
  cache(Mode::Online, 0);
  evict();
  EXPECT_EQ(retained(), (std::set<Id32>{a_head, b_head}));
  EXPECT_FALSE(holds_chunk_of(a_old));
  EXPECT_TRUE(holds_chunk_of(a_head));
  EXPECT_TRUE(holds_chunk_of(b_head));
  const std::string text = "cache for docs is over its limit: 2 file(s) cannot be dropped until 2 other copies in 1 "
                           "location(s) exist";
  EXPECT_EQ(warnings(), std::vector<std::string>{text});

  evict();
  EXPECT_TRUE(warnings().empty());  // once per hour
  // Moves the clock by exactly the interval given to warn_once, after which the same warning may
  // be sent again.
  clock_.set(now() + 3'600'000);
  evict();
  EXPECT_EQ(warnings(), std::vector<std::string>{text});
  EXPECT_EQ(retained(), (std::set<Id32>{a_head, b_head}));
}

// A write finds its chunk stored for a version eviction then drops: the chunk stays until the
// write's version is noted, and that version holds it afterwards.
TEST_F(Evict, AChunkAWriteInProgressFoundStoredStaysUntilItsVersionIsNoted) {
  const auto [old, head] = superseded(1, "shared text", "other text");
  // Held for as long as the write is in progress: its pin makes delete_if_unused leave the chunk
  // alone, although dropping the old version gives back its reference.
  std::optional<WrittenContent> writing = content("shared text");
  const Id32 shared = refs_of(old).front().id;
  cache(Mode::Online, used() - 1);
  evict();
  // The pinned chunk still counts as usage, so eviction stays over the limit and also tries the
  // head, which it must refuse.
  EXPECT_EQ(retained(), (std::set<Id32>{head}));
  EXPECT_TRUE(node_->primary()->has(c_, shared));
  EXPECT_TRUE(node_->primary()->chunk_dir()->exists(c_, shared));

  auto twin = node_->put_entry_with(c_, mt::file_id(2), entry_of("twin", *writing), std::nullopt, std::nullopt);
  ASSERT_TRUE(twin.has_value()) << twin.error().to_string();
  writing.reset();  // the pins go once the version is noted
  // The largest cutoff rules out age as a reason to keep the chunk; with the pins gone, only the
  // twin's reference protects it.
  ASSERT_TRUE(node_->primary()->collect_garbage(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_TRUE(node_->primary()->has(c_, shared));
  auto row = node_->primary()->db()->chunk_get(c_, shared);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->live_refs, 1);
}

TEST_F(Evict, AChunkAnotherKeptVersionUsesStays) {
  const auto [old, head] = superseded(1, "shared text", "other text");
  // The same text yields the same chunk id, so old and twin share one chunk with separate
  // references.
  const Id32 twin = put(mt::file_id(2), "twin", "shared text", std::nullopt, false);
  ASSERT_EQ(refs_of(old).front().id, refs_of(twin).front().id);
  cache(Mode::Online, used() - 1);
  evict();
  EXPECT_EQ(retained(), (std::set<Id32>{head, twin}));
  EXPECT_TRUE(holds_chunk_of(twin));
  auto row = node_->primary()->db()->chunk_get(c_, refs_of(twin).front().id);
  ASSERT_TRUE(row && *row);
  // Dropping old gave back its own reference and left the twin's live one, which is why
  // delete_if_unused kept the chunk.
  EXPECT_EQ((*row)->live_refs, 1);
  EXPECT_EQ((*row)->hist_refs, 0);
}

TEST_F(Evict, AHeadWithEnoughCopiesElsewhereIsDroppedOnceTheGracePeriodIsOver) {
  // With a target of one copy, the peer's replica alone can be enough to release the head.
  update_container([](auto& u) { u.target_copies = 1; });
  const Id32 head = put(mt::file_id(1), "a.txt", "kept by the peer", std::nullopt, true);
  set_settings(theirs(), Mode::Pinned);
  cache(Mode::Online, 0);
  accept(state_of(theirs(), peer_, now()), peer_);
  evict();  // the new settings are still within the grace period
  EXPECT_EQ(retained(), std::set<Id32>{head});
  // The refused head counts as undroppable, so this pass warns.
  EXPECT_EQ(warnings().size(), 1u);

  clock_.set(now() + 3'600'000);
  // The peer's state is issued again at the moved clock's time before eviction asks about holders
  // a second time.
  accept(state_of(theirs(), peer_, now()), peer_);
  evict();
  EXPECT_TRUE(retained().empty());
  EXPECT_FALSE(holds_chunk_of(head));
  EXPECT_EQ(used(), 0u);
}

TEST_F(Evict, ForcedDropRemovesEveryVersionAndChunkFileAndSaysSo) {
  const auto [old, head] = superseded(1, "the first text", "the second text");
  // This chunk belongs to no retained row, so force_drop can find it only by listing the chunk
  // directory.
  content("stored but never part of a version");
  ASSERT_EQ(node_->primary()->chunk_dir()->list(c_)->size(), 3u);

  auto dropped = node_->force_drop(c_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  // Counts retained versions, not chunks: 2, although three files go. The head goes too, because a
  // forced drop does not ask whether other copies exist.
  EXPECT_EQ(*dropped, 2u);
  EXPECT_TRUE(retained().empty());
  EXPECT_TRUE(node_->primary()->chunk_dir()->list(c_)->empty());
  EXPECT_FALSE(holds_chunk_of(head));
  EXPECT_EQ(used(), 0u);
  const std::string hex = vz::to_hex(std::span(c_).first(4));
  EXPECT_EQ(node_->activity().back().text, "forced drop of container " + hex + ": 2 versions removed from this device");

  // Nothing held: 0, and the line all the same.
  dropped = node_->force_drop(c_);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, 0u);
  EXPECT_EQ(node_->activity().back().text, "forced drop of container " + hex + ": 0 versions removed from this device");
}

}  // namespace
}  // namespace vz_sync
